/*
 * Keeps the account in the secret store and binds one local folder to it, with the binding
 * recorded in a JSON file. Binding accepts an empty folder, notes its identity and, where
 * available, its birth time, creates a state directory and writes the record last. Each sync finds
 * the folder again from the record and checks that it is still the same one before the engine job
 * touches it. Both steps run under file coordination, and every failure comes back as an error
 * value.
 */
#include "FolderAccess.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "Platform/AtomicFile.h"
#include "Platform/FileCoordination.h"
#include "Platform/FolderScope.h"
#include "folder_identity.h"

namespace orvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A parsed JSON object, or a decode error that never quotes the text.
Outcome<json> object_of(std::string_view text, const char* what) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return failure(AppError::decode(std::string(what) + " is not a JSON object"));
    return value;
}

Outcome<std::string> required_string(const json& object, const char* key, const char* what) {
    auto it = object.find(key);
    // The message names the key and never the value, which may be a password.
    if (it == object.end() || !it->is_string())
        return failure(AppError::decode(std::string(what) + " lacks the text \"" + key + "\""));
    return it->get<std::string>();
}

Outcome<std::optional<std::string>> optional_string(const json& object, const char* key, const char* what) {
    auto it = object.find(key);
    // An explicit null counts the same as a missing key; only a value of another type is an error.
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return failure(AppError::decode(std::string(what) + " has a mistyped \"" + key + "\""));
    return std::optional<std::string>(it->get<std::string>());
}

// The path without a trailing separator, so that its last component is the folder's name.
fs::path plain(const fs::path& p) {
    // The normalisation is purely lexical and follows no symbolic links. It keeps a final slash,
    // and with that filename() would be empty: "/a/b/" must become "/a/b" to give the name "b".
    // The root "/" stays as it is.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// The base of the default folder's name.
std::string default_base(const std::string& username) {
    // Keeps letters, digits and hyphens, at most 48 user-visible characters, and drops the rest.
    // "ann.lee@x" gives "同步-annleex". As slashes and dots are dropped, the result is a single path
    // component.
    const QString name = QString::fromStdString(username);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    QString kept;
    int count = 0;
    qsizetype start = 0;
    // Only kept clusters count towards the 48, so dropped characters do not shorten the name.
    // toNextBoundary returns -1 at the end of the text.
    for (qsizetype end = graphemes.toNextBoundary(); end != -1 && count < 48; end = graphemes.toNextBoundary()) {
        const QString cluster = name.mid(start, end - start);
        start = end;
        // The first code point decides for the whole cluster, so a letter followed by combining
        // accents is kept with its accents.
        const char32_t first = cluster.toUcs4().value(0);
        if (cluster == QStringLiteral("-") || QChar::isLetterOrNumber(first)) {
            kept += cluster;
            ++count;
        }
    }
    // A username without any usable character gets the plain name, with no hyphen at the end.
    if (kept.isEmpty()) return "同步文件夹";
    return "同步-" + kept.toStdString();
}

}  // namespace

// ---- PhoneAccount ----

std::string PhoneAccount::encode() const {
    return json{{"server", server}, {"username", username}, {"password", password}, {"channel", channel}}.dump();
}

Outcome<PhoneAccount> PhoneAccount::decode(std::string_view text) {
    auto object = object_of(text, "the account");
    if (!object) return std::unexpected(object.error());
    PhoneAccount a;
    // Each key is paired with the field it fills. The first missing or mistyped one fails the
    // whole decode, so a partly filled account is never returned.
    for (auto [key, field] : {std::pair{"server", &a.server}, {"username", &a.username},
                              {"password", &a.password}, {"channel", &a.channel}}) {
        auto value = required_string(*object, key, "the account");
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    return a;
}

// ---- PhoneVault ----

const std::string& PhoneVault::service() {
    static const std::string name = std::string(build::bundleIdentifier) + ".sync";
    return name;
}

// No stored item is a normal result and gives an empty optional. A store failure or undecodable
// data is an error, so callers can tell "not signed in" from "cannot read".
Outcome<std::optional<PhoneAccount>> PhoneVault::load() {
    SecretStore::Read read = store_.copy(service(), account);
    if (read.status == SecretStore::itemNotFound) return std::optional<PhoneAccount>();
    // Success without data is also a failure, reported with code 0 because the store gave no error
    // status of its own.
    if (read.status != SecretStore::success || !read.data)
        return failure(AppError::keychain(read.status == SecretStore::success ? 0 : read.status, read.detail));
    auto decoded = PhoneAccount::decode(*read.data);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional<PhoneAccount>(std::move(*decoded));
}

Done PhoneVault::save(const PhoneAccount& a) {
    const std::string data = a.encode();
    // Update comes first so that an existing item is replaced; add is tried only when the store
    // says there is none.
    SecretStore::Outcome outcome = store_.update(service(), account, data);
    if (outcome.status == SecretStore::itemNotFound) outcome = store_.add(service(), account, data);
    if (outcome.status != SecretStore::success) return failure(AppError::keychain(outcome.status, outcome.detail));
    return {};
}

Done PhoneVault::remove() {
    SecretStore::Outcome outcome = store_.remove(service(), account);
    // An item that is already gone counts as removed, so the call can be repeated.
    if (outcome.status != SecretStore::success && outcome.status != SecretStore::itemNotFound)
        return failure(AppError::keychain(outcome.status, outcome.detail));
    return {};
}

// ---- PhoneFolder: the record ----

std::string PhoneFolder::encode() const {
    // Optional fields are written only when set, and decode reads a missing key back as unset.
    json o{{"key", key}, {"server", server}, {"user", user}, {"channel", channel}, {"identity", identity}, {"name", name}};
    if (documentName) o["documentName"] = *documentName;
    if (identityBirth) o["identityBirth"] = *identityBirth;
    if (bookmark)
        o["bookmark"] = QByteArray::fromStdString(*bookmark).toBase64().toStdString();
    return o.dump();
}

Outcome<PhoneFolder> PhoneFolder::decode(std::string_view text) {
    auto object = object_of(text, "the binding");
    if (!object) return std::unexpected(object.error());
    PhoneFolder f;
    for (auto [k, field] : {std::pair{"key", &f.key}, {"server", &f.server}, {"user", &f.user},
                            {"channel", &f.channel}, {"identity", &f.identity}, {"name", &f.name}}) {
        auto value = required_string(*object, k, "the binding");
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    // The key names a directory: only a well-formed UUID is taken, so a damaged file cannot point
    // the state directory anywhere else.
    const QUuid uuid = QUuid::fromString(QString::fromStdString(f.key));
    // The length check is needed because QUuid::fromString also accepts the form in braces, which
    // has 38 characters.
    if (f.key.size() != 36 || uuid.isNull()) return failure(AppError::decode("the binding's key is not a UUID"));
    // Brought to the same upper-case form that bind writes, so that one UUID always leads to the
    // same state directory name.
    f.key = uuid.toString(QUuid::WithoutBraces).toUpper().toStdString();

    auto documentName = optional_string(*object, "documentName", "the binding");
    if (!documentName) return std::unexpected(documentName.error());
    f.documentName = std::move(*documentName);
    auto identityBirth = optional_string(*object, "identityBirth", "the binding");
    if (!identityBirth) return std::unexpected(identityBirth.error());
    f.identityBirth = std::move(*identityBirth);
    auto bookmark = optional_string(*object, "bookmark", "the binding");
    if (!bookmark) return std::unexpected(bookmark.error());
    if (*bookmark) {
        // Decoding aborts on a bad character; by default Qt would skip it and return altered
        // bytes.
        auto bytes = QByteArray::fromBase64Encoding(QByteArray::fromStdString(**bookmark),
                                                    QByteArray::AbortOnBase64DecodingErrors);
        if (!bytes) return failure(AppError::decode("the binding's bookmark is not base64"));
        f.bookmark = bytes.decoded.toStdString();
    }
    return f;
}

fs::path PhoneFolder::bindingDirectory(const AppContainer& c) { return c.applicationSupport() / "FolderSync"; }
fs::path PhoneFolder::bindingFile(const AppContainer& c) { return bindingDirectory(c) / "binding.json"; }
// The directory is named by the binding's own key, so a new binding does not pick up the state of
// an earlier one.
fs::path PhoneFolder::state(const AppContainer& c) const { return bindingDirectory(c) / key; }

Outcome<std::optional<PhoneFolder>> PhoneFolder::stored(const AppContainer& c) {
    const fs::path file = bindingFile(c);
    FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f) {
        // Only a missing file means that there is no binding. Any other open error is reported, so
        // an unreadable record is not mistaken for an unbound app.
        if (errno == ENOENT) return std::optional<PhoneFolder>();
        return failure(AppError::system(errno, "cannot read binding.json"));
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // The error flag has to be read before fclose, after which the stream may no longer be used.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return failure(AppError::system(EIO, "cannot read binding.json"));
    auto decoded = decode(text);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional<PhoneFolder>(std::move(*decoded));
}

// ---- PhoneFolder: checks ----

Outcome<std::string> PhoneFolder::id(const fs::path& folder) {
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a directory is refused just like a file
    // or a missing path.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure(FolderAccessError::changed);
    return vesk::folder_identity(st);
}

// Gives nothing when the birth time cannot be read. bind then records none, and sync compares the
// identity alone.
std::optional<std::string> PhoneFolder::birth(const fs::path& folder) {
#if defined(__APPLE__)
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    return vesk::folder_birth(st.st_birthtimespec.tv_sec, st.st_birthtimespec.tv_nsec);
#elif defined(__linux__)
    struct statx sx{};
    // statx can succeed without a birth time, so the mask must confirm that the field was filled
    // in.
    if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    return vesk::folder_birth(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#else
    return std::nullopt;
#endif
}

std::string PhoneFolder::engineIdentity() const { return vesk::folder_identity_with_birth(identity, identityBirth); }

Outcome<bool> PhoneFolder::isEmpty(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return failure(FolderAccessError::access);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        // Any other entry makes the folder non-empty, hidden files included, and the first one
        // found settles it.
        if (name != "." && name != "..") {
            ::closedir(dir);
            return false;
        }
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return failure(FolderAccessError::access);
    return true;
}

// ---- PhoneFolder: operations ----

Outcome<fs::path> PhoneFolder::suggested(const AppContainer& c, const PhoneAccount& account) {
    std::error_code ec;
    fs::create_directories(c.documents(), ec);
    if (ec) return failure(AppError::system(ec.value(), "cannot create Documents"));
    const std::string base = default_base(account.username);
    // The first candidate that can be created, or that already exists as an empty directory, is
    // returned. If the base name holds files and base-2 is free, base-2 is created.
    for (std::int64_t n = 1; n < std::numeric_limits<std::int64_t>::max(); ++n) {
        const fs::path candidate = c.documents() / (n == 1 ? base : base + "-" + std::to_string(n));
        // mkdir tests and creates in one step, so no separate existence check can go out of date
        // in between.
        if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
        if (errno != EEXIST) return failure(AppError::system(errno, "cannot create the default folder"));
        // EEXIST also covers files and symbolic links; id accepts only a real directory, and the
        // others move on to the next number.
        if (id(candidate)) {
            auto empty = isEmpty(candidate);
            if (empty && *empty) return candidate;
        }
    }
    return failure(FolderAccessError::access);
}

Outcome<PhoneFolder> PhoneFolder::bind(const AppContainer& c, const PhoneAccount& account,
                                       std::optional<fs::path> chosen) {
    fs::path folder;
    if (chosen) {
        // The trailing separator must go before parent_path and filename are used below.
        folder = plain(*chosen);
    } else {
        auto made = suggested(c, account);
        if (!made) return std::unexpected(made.error());
        folder = *made;
    }
    // Held until bind returns, so that the checks, the bookmark and the coordinated write all run
    // while access is open.
    ScopedAccess scope(folder);

    std::error_code ec;
    const fs::path documents = fs::weakly_canonical(c.documents(), ec);
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    const fs::path parent = fs::weakly_canonical(folder.parent_path(), ec);
    const std::string d = documents.string();
    const std::string f = resolved.string();
    // True only for a direct child of Documents. With Documents at /a/Documents, /a/Documents/x
    // passes. /a/Documents itself is too short, /a/Documents2/x has no slash at that position, and
    // /a/Documents/x/y has another parent. Comparing the resolved folder as well rejects a link in
    // Documents that points outside it.
    const bool inDocuments = !d.empty() && f.size() > d.size() + 1 && f.compare(0, d.size(), d) == 0 &&
                             f[d.size()] == '/' && parent == documents;
    // A folder directly in Documents belongs to the app's own container and needs no grant; any
    // other must have been opened by the scope.
    if (!inDocuments && !scope.granted()) return failure(FolderAccessError::access);

    auto cloud = isUbiquitousItem(folder);
    if (!cloud) return std::unexpected(cloud.error());
    if (*cloud) return failure(FolderAccessError::cloud);

    // Only a folder elsewhere needs a bookmark, since one in Documents is found again by its name.
    std::optional<std::string> bookmark;
    if (!inDocuments) {
        auto made = Bookmark::create(folder);
        if (!made) return std::unexpected(made.error());
        bookmark = std::move(*made);
    }

    std::optional<PhoneFolder> record;
    FileCoordinator coordinator(c.coordinationDirectory());
    Done done = coordinator.coordinateWriting(folder, [&](const fs::path& url) -> Done {
        // Identity and emptiness are read from the coordinated path inside the write, so they
        // describe the folder at the moment it is bound.
        auto identity = id(url);
        if (!identity) return std::unexpected(identity.error());
        auto empty = isEmpty(url);
        if (!empty) return std::unexpected(empty.error());
        if (!*empty) return failure(FolderAccessError::nonempty);

        PhoneFolder made;
        made.key = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        made.server = account.server;
        made.user = account.username;
        made.channel = account.channel;
        made.identity = *identity;
        made.identityBirth = birth(url);
        made.name = folder.filename().string();
        // Marks the binding as one in Documents: resolve then uses the name, and sync asks for no
        // access grant.
        if (inDocuments) made.documentName = made.name;
        made.bookmark = bookmark;

        std::error_code mk;
        fs::create_directories(bindingDirectory(c), mk);
        if (mk) return failure(AppError::system(mk.value(), "cannot create the binding directory"));
        const fs::path state = made.state(c);
        // Plain mkdir, unlike the call above, fails if the directory already exists, so a binding
        // always starts with a state directory of its own.
        if (::mkdir(state.c_str(), 0700) != 0) return failure(AppError::system(errno, "cannot create the state directory"));
        // O_EXCL insists on a new file. It is left empty here; sync later takes its presence as
        // the sign that the state still exists.
        int fd = ::open((state / "anchor.db").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return failure(AppError::system(errno, "cannot create anchor.db"));
        ::close(fd);
        // Written last, so a failure in any earlier step leaves no record pointing to incomplete
        // state.
        if (Done written = writeAtomically(bindingFile(c), made.encode()); !written) return written;
        record = std::move(made);
        return {};
    });
    if (!done) return std::unexpected(done.error());
    // Covers a coordinator that reports success without having run the callback.
    if (!record) return failure(FolderAccessError::state);
    return *record;
}

Outcome<fs::path> PhoneFolder::resolve(const AppContainer& c) const {
    // The stored name must be a single path component. An empty name, ".", ".." or one with a
    // slash such as "a/b" is not joined to Documents and falls through to the bookmark.
    if (documentName && !documentName->empty() && *documentName != "." && *documentName != ".." &&
        documentName->find('/') == std::string::npos)
        return c.documents() / *documentName;
    if (bookmark) {
        auto resolved = Bookmark::resolve(*bookmark);
        if (!resolved) return std::unexpected(resolved.error());
        // A stale bookmark is refused instead of renewed, so the caller gets an access error.
        if (resolved->stale) return failure(FolderAccessError::access);
        return resolved->folder;
    }
    return failure(FolderAccessError::access);
}

Done PhoneFolder::sync(const AppContainer& c, const PhoneAccount& account, FolderJob& job,
                       bool releasingEditors) const {
    // The binding holds for one server, channel and user. The password is not compared, so
    // changing it keeps the binding usable.
    if (server != account.server || channel != account.channel || user != account.username)
        return failure(FolderAccessError::state);
    auto url = resolve(c);
    if (!url) return std::unexpected(url.error());
    // Must outlive the coordinated call below, during which the job works in the folder.
    ScopedAccess scope(*url);
    if (!documentName && !scope.granted()) return failure(FolderAccessError::access);

    // The password is handed over for a run only; releasing editors goes without it.
    const FolderJobConfig config{account.server, account.username, releasingEditors ? std::string() : account.password,
                                 account.channel, state(c).string()};
    FileCoordinator coordinator(c.coordinationDirectory());
    return coordinator.coordinateWriting(*url, [&](const fs::path& handed) -> Done {
        // Checked on the path the coordinator hands over, just before the job starts. A folder
        // that is gone, replaced or now a link gives the same "changed" error.
        auto now = id(handed);
        if (!now || *now != identity) return failure(FolderAccessError::changed);
        // The same name and inode, made again: another folder all the same.
        if (identityBirth && birth(handed) != identityBirth) return failure(FolderAccessError::changed);
        std::error_code ec;
        // Without its anchor file the binding has lost its state, and the job is not started. An
        // error while looking counts as missing too.
        if (!fs::exists(state(c) / "anchor.db", ec)) return failure(FolderAccessError::state);
        return releasingEditors ? job.releaseEditors(config, handed.string(), engineIdentity())
                                : job.run(config, handed.string(), engineIdentity());
    });
}

Done PhoneFolder::forget(const AppContainer& c) {
    // Only the record is removed; the state directory and the user's folder stay on disk. A record
    // that is already gone counts as success.
    if (::unlink(bindingFile(c).c_str()) != 0 && errno != ENOENT)
        return failure(AppError::system(errno, "cannot remove binding.json"));
    return {};
}

}  // namespace orvane
