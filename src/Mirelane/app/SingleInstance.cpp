#include "Mirelane/app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <nlohmann/json.hpp>

#include "Mirelane/core/AppLog.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

constexpr int kWaitMs = 2000;

// Holds an flock until destroyed.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat st{};
        // A lock file that another user planted is not ours to trust.
        if (::fstat(fd_, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool peerIsThisUser(qintptr descriptor) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::getuid();
}

std::vector<std::string> urlsFrom(const QByteArray& message) {
    std::vector<std::string> urls;
    auto parsed = nlohmann::json::parse(message.toStdString(), nullptr, false);
    if (!parsed.is_object()) return urls;
    auto list = parsed.find("urls");
    if (list == parsed.end() || !list->is_array()) return urls;
    for (const auto& url : *list) {
        if (url.is_string()) urls.push_back(url.get<std::string>());
    }
    return urls;
}

}  // namespace

SingleInstance::SingleInstance(std::string bundleIdentifier) {
    const QByteArray root = QByteArray::fromStdString(Paths::root().string());
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(root, QCryptographicHash::Sha256).toHex().left(16));
    name_ = bundleIdentifier + "-" + std::to_string(::getuid()) + "-" + digest.toStdString();
    // Beside the app's log: private to the user and inside the root.
    const auto folder = Paths::userAppSupport(::getuid());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    lockPath_ = (folder / "mirelane-app.lock").string();
}

SingleInstance::~SingleInstance() = default;

std::optional<std::int64_t> SingleInstance::claim(const std::vector<std::string>& urls,
                                                   std::function<void(std::vector<std::string>)> onURLs) {
    FileLock lock(lockPath_);
    if (!lock.held()) AppLog::shared().log("SingleInstance: no lock at " + lockPath_ + "; checking without it");
    if (auto pid = handOver(urls)) return pid;
    listen(std::move(onURLs));
    return std::nullopt;
}

std::optional<std::int64_t> SingleInstance::handOver(const std::vector<std::string>& urls) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(name_));
    if (!socket.waitForConnected(kWaitMs)) return std::nullopt;
    nlohmann::json message = {{"urls", nlohmann::json::array()}};
    std::size_t size = 16;
    for (const auto& url : urls) {
        // URLs beyond the cap are dropped rather than the whole message.
        if (size + url.size() + 8 > kMaxMessageBytes) break;
        size += url.size() + 8;
        message["urls"].push_back(url);
    }
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    socket.write(text.data(), static_cast<qint64>(text.size()));
    socket.waitForBytesWritten(kWaitMs);
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < 64) {
        if (!socket.waitForReadyRead(kWaitMs)) break;
        reply += socket.readAll();
    }
    bool ok = false;
    const qint64 pid = reply.left(reply.indexOf('\n')).trimmed().toLongLong(&ok);
    // A listener that does not answer like a first copy still holds the name.
    return ok ? std::optional<std::int64_t>(pid) : std::optional<std::int64_t>(0);
}

void SingleInstance::listen(std::function<void(std::vector<std::string>)> onURLs) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(name_);
    // A socket file left by a copy that died: nobody answered on it.
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        AppLog::shared().log("SingleInstance: cannot listen on " + name_ + ": " + server_->errorString().toStdString());
        return;
    }
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onURLs] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            if (!peerIsThisUser(peer->socketDescriptor())) {
                peer->abort();
                continue;
            }
            auto buffer = std::make_shared<QByteArray>();
            auto answered = std::make_shared<bool>(false);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, buffer, answered, onURLs] {
                if (*answered) return;
                *buffer += peer->readAll();
                if (buffer->size() > static_cast<qsizetype>(kMaxMessageBytes)) {
                    peer->abort();
                    return;
                }
                if (!buffer->contains('\n')) return;
                *answered = true;
                const QByteArray answer = QByteArray::number(static_cast<qint64>(::getpid())) + "\n";
                peer->write(answer);
                peer->flush();
                peer->disconnectFromServer();
                onURLs(urlsFrom(buffer->left(buffer->indexOf('\n'))));
            });
        }
    });
}

}  // namespace mirelane
