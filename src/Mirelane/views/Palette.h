#pragma once

// The colours the views draw text in, as "r,g,b" for style sheets. Each is
// dark enough that text in it reads at 4.5:1 or better on white, on the
// window's light gray and on the light tints of itself (alpha up to 40 of
// 255) that cards, pills and banners use as backgrounds, and that white text
// on it as a filled button's background does too.

#include <array>
#include <string_view>

namespace mirelane::palette {

inline constexpr const char* kAccent = "0,88,184";
inline constexpr const char* kOrange = "150,60,0";
inline constexpr const char* kGreen = "22,104,44";
inline constexpr const char* kRed = "176,32,28";
inline constexpr const char* kPurple = "128,48,170";
inline constexpr const char* kYellow = "113,88,0";
inline constexpr const char* kSecondary = "92,92,96";

inline constexpr std::array<std::string_view, 7> kTextColours{kAccent, kOrange,  kGreen,    kRed,
                                                               kPurple, kYellow, kSecondary};

// The most opaque tint of a text colour that the views lay under text in it.
inline constexpr int kMostOpaqueTint = 40;

}  // namespace mirelane::palette
