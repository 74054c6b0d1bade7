#include "MirelaneApple/identity/MLHandle.h"

#include <array>
#include <cstdint>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"

namespace mirelane {

namespace {

// The word lists are part of the scheme the phone shares: their order and
// lengths (111 and 801) decide every handle.
constexpr std::array<std::string_view, 111> kAdjectives = {
    "admiring", "adoring", "affectionate", "amazing", "awesome", "beautiful", "blissful", "bold", "brave",
    "bright", "busy", "calm", "charming", "cheerful", "clever", "compassionate", "competent", "confident",
    "cool", "cozy", "curious", "daring", "dazzling", "determined", "dreamy", "eager", "ecstatic", "elated",
    "elegant", "eloquent", "epic", "exciting", "fearless", "fervent", "festive", "flamboyant", "focused",
    "friendly", "funny", "gallant", "generous", "gentle", "gifted", "gleaming", "goofy", "gracious", "great",
    "happy", "honest", "hopeful", "humble", "inspiring", "intelligent", "jolly", "jovial", "joyful", "keen",
    "kind", "laughing", "lively", "loving", "lucid", "magical", "merry", "mighty", "modest", "nimble",
    "noble", "optimistic", "peaceful", "playful", "plucky", "practical", "priceless", "proud", "quick",
    "quiet", "quirky", "quizzical", "radiant", "relaxed", "reverent", "romantic", "sage", "serene", "sharp",
    "shimmering", "silly", "sincere", "sleepy", "sparkling", "spirited", "stoic", "sunny", "sweet", "swift",
    "tender", "thoughtful", "trusting", "unruffled", "upbeat", "vibrant", "vigilant", "vigorous", "warm",
    "wise", "witty", "wonderful", "youthful", "zealous", "zen",
};

constexpr std::array<std::string_view, 801> kNouns = {
    "orca", "shark", "capybara", "fox", "turtle", "fish", "dolphin", "armadillo", "hedgehog", "dhole", "dog",
    "cat", "jaguar", "cheetah", "leopard", "cougar", "lion", "tapir", "anteater", "monkey", "snake",
    "scorpion", "jerboa", "opossum", "stingray", "colobus", "euplectes", "jay", "finch", "hawk", "beaver",
    "mouse", "moose", "alligator", "salamander", "tadpole", "astrapia", "pug", "greyhound", "foxhound",
    "bushbaby", "aardvark", "aardwolf", "pangolin", "porcupine", "genet", "springhare", "kangaroo", "koala",
    "ostrich", "dingo", "platypus", "camel", "horse", "echidna", "wombat", "crocodile", "whale", "narwhal",
    "humpback", "marmoset", "tucuxi", "beluga", "porpoise", "sparrow", "pigeon", "owl", "hummingbird",
    "robin", "starling", "manakin", "warbler", "penguin", "snowfinch", "broadbill", "thrush", "bishop",
    "swallow", "bittern", "caracara", "manx", "possum", "lemur", "deer", "peacock", "ratfish", "vulture",
    "rat", "takaya", "skunk", "tuxedo", "turkey", "elephant", "civet", "ainu", "husky", "akita", "alpaca",
    "spaniel", "terrier", "hare", "auroch", "axolotl", "bandicoot", "beagle", "beago", "collie", "tiger",
    "liger", "rhino", "bobcat", "corgi", "dachshund", "giraffe", "bonobo", "cetacean", "bear", "hyena",
    "burmese", "caracal", "goat", "chameleon", "chihuahua", "chimp", "cow", "cuscus", "pinscher", "dunker",
    "mau", "ermine", "feist", "spitz", "squirrel", "gerbil", "hamster", "panda", "gibbon", "flyingfox",
    "jackal", "macaque", "kinkajou", "lynx", "manatee", "mole", "ocelot", "otter", "panther", "pig",
    "prairiedog", "puma", "hippo", "quokka", "quoll", "bunny", "raccoon", "tamarin", "reindeer", "hyrax",
    "saiga", "sable", "serval", "spanador", "springbok", "tuatara", "dropbear", "vaquita", "wallaby",
    "walrus", "weasel", "wolf", "zebra", "zonkey", "donkey", "mule", "zebu", "cuttlefish", "unicorn",
    "meerkat", "jackalope", "heron", "fawn", "warthog", "drake", "badger", "zapus", "yak", "werewolf", "tahr",
    "fossa", "xerus", "centaur", "raptor", "long", "sheep", "quetzal", "wildebeest", "motmot", "coati",
    "drongo", "boston", "myth", "saga", "fable", "folk", "fairy", "hound", "risk", "coin", "tyrannosaurus",
    "velociraptor", "siren", "mudpuppy", "ferret", "roborovski", "bee", "dragon", "bearded", "beardie",
    "pogona", "chicken", "hen", "rooster", "quail", "grouse", "comet", "halley", "hale", "bopp", "sungrazing",
    "sungrazer", "exocomet", "hartley", "borrelly", "wild", "ison", "encke", "atlas", "hyakutake", "tempel",
    "west", "osiris", "basilisk", "ctesias", "equalacorn", "wyvern", "hippogriff", "hippogryph", "griffin",
    "hydra", "chimera", "phoenix", "faun", "minotaur", "amarok", "gorgon", "cerberus", "orthrus", "sphinx",
    "ladon", "pegasus", "scylla", "mermaid", "nessie", "hippocampus", "warg", "fenrir", "typhon", "wampus",
    "bicorn", "manticore", "qilin", "fluffy", "bun", "mercat", "coyote", "alpine", "lamancha", "angora",
    "beetal", "girgentana", "jamnapari", "kamori", "kiko", "oberhasli", "pygmy", "pygora", "rove", "saanen",
    "bilberry", "adal", "alai", "afrino", "alpines", "ancon", "blue", "boreray", "border", "cheviot",
    "churra", "cormo", "dolly", "dala", "dorper", "dohne", "gute", "han", "jacob", "kooka", "latxa", "lleyn",
    "lonk", "merino", "nilgiri", "orkhon", "rya", "soay", "xalda", "ewe", "lamb", "great", "emperor", "king",
    "adelie", "chinstrap", "gentoo", "little", "banded", "magellanic", "humboldt", "crested", "fiordland",
    "snares", "rockhopper", "royal", "macaroni", "bison", "buffalo", "gaur", "saola", "anoa", "banteng",
    "beefalo", "yakalo", "yattle", "tigon", "jaglion", "leopon", "savannah", "toyger", "cheetoh", "grolar",
    "zebroid", "coywolf", "wholphin", "narluga", "cama", "dzo", "zubron", "geep", "hinny", "mulard",
    "zeedonk", "zorse", "pumapard", "pizzly", "coydog", "whydah", "pheasant", "lyrebird", "peafowl", "tayra",
    "zorilla", "mara", "galago", "tenrec", "bettong", "tamandua", "cusimanse", "polecat", "degu",
    "coatimundi", "diplodocus", "stegosaurus", "zuul", "allosaurus", "baryonyx", "edmontosaurus", "iguanodon",
    "minmi", "triceratops", "troodon", "trex", "shetland", "pinto", "appaloosa", "auxois", "shire", "brumby",
    "fell", "java", "pony", "welara", "mammoth", "burro", "poitou", "spotted", "snowy", "barn", "barred",
    "boreal", "elf", "barking", "buru", "chaco", "chestnut", "cinnebar", "cloudforest", "dusky", "tawny",
    "berylline", "calliope", "rufous", "xantu", "violetear", "mango", "bumblebee", "emerald", "cinnamon",
    "golden", "pumpkinseed", "ruffe", "walleye", "perch", "bowfin", "burbot", "goldeye", "mooneye", "dace",
    "quillback", "stonecat", "albacore", "alewife", "amberjack", "sole", "codlet", "char", "searobin",
    "arowana", "bonito", "saury", "ayu", "silverside", "banjo", "barb", "barbel", "bangus", "batfish",
    "danio", "betta", "bigeye", "bicolor", "bitterling", "bleak", "blenny", "tuna", "boga", "duck", "brill",
    "brotula", "buri", "goby", "catla", "chimaera", "cobia", "coho", "dab", "darter", "discus", "duckbill",
    "drum", "elver", "featherback", "garibaldi", "ghost", "ghoul", "goblin", "dojo", "hake", "halfmoon",
    "halfbeak", "hamlet", "halibut", "halosaur", "hoki", "huchen", "ide", "inanga", "ilish", "inconnu",
    "dory", "koi", "kanyu", "kokanee", "lenok", "ling", "mahi", "marlin", "mora", "morray", "mulley",
    "stargazer", "nase", "neon", "daggertooth", "noodlefish", "notothen", "tetra", "orfe", "opah", "opaleye",
    "pancake", "panga", "paradise", "parore", "piarucu", "pirate", "platy", "pleco", "powan", "pompano",
    "sparidae", "porgy", "rohu", "rudd", "skate", "squeaker", "tailor", "uaru", "vimba", "wahoo",
    "coelacanth", "llama", "shrimp", "prawn", "lobster", "chipmunk", "tails", "talpidae", "shrew", "talpa",
    "mogera", "scaptonyx", "dymecodon", "neurotrichini", "uropsilus", "desmana", "fynbos", "panthera", "onca",
    "pardus", "leo", "snow", "tigris", "clouded", "neofelis", "nebulosa", "felis", "acinonyx", "eland",
    "oryx", "gemsbok", "gazella", "nyala", "kudu", "giraffa", "raven", "corvus", "mellori", "bat",
    "sapsucker", "woodpecker", "nuthatch", "flicker", "junco", "anaconda", "binturong", "boa", "brolga",
    "cassowary", "cockatoo", "cormorant", "curlew", "dove", "eagle", "emu", "kingfisher", "falcon", "gila",
    "monster", "goose", "magpie", "guineafowl", "ibis", "iguana", "kite", "lorikeet", "macaw", "monitor",
    "parrot", "pitta", "python", "rhinoceros", "skink", "stork", "tortoise", "mammut", "mastodon", "quagga",
    "potoroo", "bilby", "muridae", "bluebuck", "mink", "wisent", "hartebeest", "ibex", "tarpan", "gazelle",
    "antelope", "elk", "baiji", "stoat", "flamingo", "birman", "ragdoll", "shorthair", "persian", "rex",
    "sphynx", "fold", "abyssinian", "siamese", "forest", "bengal", "siberian", "tonkinese", "ocicat",
    "ragamuffin", "curl", "bobtail", "balinese", "singapura", "lykoi", "chartreux", "bombay", "manee",
    "burmilla", "korat", "brown", "laperm", "van", "wirehair", "spangled", "cymric", "himalayan", "nebelung",
    "pixiebob", "snowshoe", "chocolate", "aegean", "mist", "polydactyl", "bambino", "longhair", "chantilly",
    "tiffany", "chausie", "cyprus", "javanese", "donskoy", "levkoy", "dwelf", "sokoke", "minskin",
    "serengeti", "napoleon", "li", "minuet", "munchkin", "ojos", "azules", "tabby", "ussuri", "kitty",
    "tanuki", "neko", "wind", "airplane", "time", "gumiho", "eel", "moray", "twin", "hair", "braid", "gate",
    "end", "queue", "miku", "at", "fin", "solarflare", "asymptote", "reverse", "bone", "stern", "quaver",
    "note", "mining", "coat", "follow", "stalk", "caudal", "chronicle", "trout", "sturgeon", "swordfish",
    "catfish", "pike", "angler", "anchovy", "angelfish", "cod", "icefish", "carp", "mackarel", "salmon",
    "grayling", "lungfish", "dragonfish", "barracuda", "barreleye", "bass", "ridgehead", "bigscale",
    "blowfish", "bream", "bullhead", "pufferfish", "sardine", "sunfish", "mullet", "snapper", "pipefish",
    "seahorse", "flounder", "tilapia", "dorado", "shad", "lionfish", "crayfish", "sailfish", "billfish",
    "taimen", "sargo", "story", "tale", "gecko", "wyrm", "meteor", "ribbon", "echo", "lemming", "worm",
    "hornbill", "crane", "mudskipper", "leaffish", "bagrid", "gourami", "stomatopod", "piranha", "seagull",
    "dinosaur", "muskellunge", "bichir", "reedfish", "tarpon", "egret", "pomfret", "snakebird", "anhinga",
    "gannet", "basa", "cobbler", "haddock", "smelt", "komodo", "rattlesnake", "softshell", "bonytongue",
};

std::string capitalised(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

std::span<const std::string_view> MLHandle::adjectives() { return kAdjectives; }
std::span<const std::string_view> MLHandle::nouns() { return kNouns; }

std::string MLHandle::derive(crypto::ByteView input) {
    // No salt: HKDF's default of 32 zero bytes.
    auto okm = crypto::hkdfSha256(input, {}, crypto::view(info), 12);
    if (!okm) return {};  // HKDF of memory fails only when the library is broken
    const std::uint32_t w0 = bigEndian32(okm->data());
    const std::uint32_t w1 = bigEndian32(okm->data() + 4);
    const std::uint32_t w2 = bigEndian32(okm->data() + 8);
    return capitalised(kAdjectives[w0 % kAdjectives.size()]) + "-" + capitalised(kAdjectives[w1 % kAdjectives.size()]) +
           "-" + capitalised(kNouns[w2 % kNouns.size()]);
}

std::optional<std::string> MLHandle::parent(std::string_view pubkeyBase64) {
    auto bytes = base64::decode(pubkeyBase64);
    if (!bytes) return std::nullopt;
    return derive(crypto::ByteView(*bytes));
}

std::string MLHandle::family(std::string_view uuid) { return derive(crypto::view(uuid)); }

}  // namespace mirelane
