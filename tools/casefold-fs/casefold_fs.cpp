// casefold-fs: a case-folding, case-preserving passthrough file system for tests.
//
//     casefold-fs BACKING MOUNTPOINT
//
// Serves BACKING at MOUNTPOINT (in the foreground, single-threaded) the way a volume that ignores
// letter case and Unicode normalisation does: each component of a path is looked up by its exact
// name first, then by its folded form (NFC, then Unicode case folding); a name is created exactly as
// spelt, and creating a name whose folded form already exists gives EEXIST; renames hand their flags
// (RENAME_NOREPLACE, RENAME_EXCHANGE) to the backing file system, and renaming an item onto another
// spelling of its own name re-spells it. Inode numbers are the backing ones, and nothing is cached by
// the kernel, so every lookup sees the current state. Locks (flock, POSIX locks, leases) are left
// to the kernel, so that a waiting lock never stalls the single thread that serves requests.
// Unmount it with umount or fusermount3 -u.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string backing;

std::string fold(const std::string& name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) text = nfc->normalize(text, status);
    text.foldCase();
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The entry of `dir` (a backing path) whose folded name equals that of `name`, exact match first.
bool find_in(const std::string& dir, const std::string& name, std::string& found) {
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
        found = name;
        return true;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::string want = fold(name);
    bool hit = false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (fold(n) == want) {
            found = n;
            hit = true;
            break;
        }
    }
    ::closedir(d);
    return hit;
}

std::vector<std::string> split(const char* path) {
    std::vector<std::string> out;
    std::string part;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            if (!part.empty()) out.push_back(part);
            part.clear();
        } else {
            part += *p;
        }
    }
    if (!part.empty()) out.push_back(part);
    return out;
}

// The backing path of a mount path: every existing component in its stored spelling, the rest as
// given.
std::string resolve(const char* path) {
    std::string out = backing;
    bool existing = true;
    for (const auto& part : split(path)) {
        std::string found = part;
        if (existing) existing = find_in(out, part, found);
        out += "/" + (existing ? found : part);
    }
    return out;
}

// The backing parent of a mount path, and its last component.
std::string resolve_parent(const char* path, std::string& name) {
    std::string p = path;
    std::size_t slash = p.rfind('/');
    name = p.substr(slash + 1);
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    return resolve(parent.c_str());
}

// The backing path for a new entry: EEXIST when another spelling of it exists.
int resolve_new(const char* path, std::string& out) {
    std::string name, found;
    std::string parent = resolve_parent(path, name);
    if (find_in(parent, name, found)) return -EEXIST;
    out = parent + "/" + name;
    return 0;
}

int result(int r) { return r < 0 ? -errno : r; }

void* cf_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    return nullptr;
}

int cf_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi) return result(::fstat(static_cast<int>(fi->fh), st));
    return result(::lstat(resolve(path).c_str(), st));
}

int cf_access(const char* path, int mask) { return result(::access(resolve(path).c_str(), mask)); }

int cf_readlink(const char* path, char* buf, size_t size) {
    ssize_t n = ::readlink(resolve(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = 0;
    return 0;
}

int cf_opendir(const char* path, fuse_file_info* fi) {
    int fd = ::open(resolve(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    int fd = ::dup(static_cast<int>(fi->fh));
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) return -errno;
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        struct stat st{};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (filler(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(d);
    return 0;
}

int cf_releasedir(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }
int cf_fsyncdir(const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); }

int cf_mkdir(const char* path, mode_t mode) {
    std::string target;
    if (int r = resolve_new(path, target)) return r;
    return result(::mkdir(target.c_str(), mode));
}

int cf_symlink(const char* to, const char* path) {
    std::string target;
    if (int r = resolve_new(path, target)) return r;
    return result(::symlink(to, target.c_str()));
}

int cf_link(const char* from, const char* path) {
    std::string target;
    if (int r = resolve_new(path, target)) return r;
    return result(::link(resolve(from).c_str(), target.c_str()));
}

int cf_unlink(const char* path) { return result(::unlink(resolve(path).c_str())); }
int cf_rmdir(const char* path) { return result(::rmdir(resolve(path).c_str())); }

int cf_rename(const char* from, const char* to, unsigned int flags) {
    std::string source = resolve(from);
    std::string name, found;
    std::string parent = resolve_parent(to, name);
    std::string target = parent + "/" + name;
    // Onto another spelling of an existing entry: that entry, unless it is the source itself (then
    // the item is only re-spelt).
    if (find_in(parent, name, found) && parent + "/" + found != source) target = parent + "/" + found;
    long r = ::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags);
    return result(static_cast<int>(r));
}

int cf_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi) return result(::fchmod(static_cast<int>(fi->fh), mode));
    return result(::chmod(resolve(path).c_str(), mode));
}

int cf_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return result(::lchown(resolve(path).c_str(), uid, gid));
}

int cf_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return result(::ftruncate(static_cast<int>(fi->fh), size));
    return result(::truncate(resolve(path).c_str(), size));
}

int cf_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (fi) return result(::futimens(static_cast<int>(fi->fh), tv));
    return result(::utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int cf_create(const char* path, mode_t mode, fuse_file_info* fi) {
    std::string target;
    if (int r = resolve_new(path, target)) return r;
    int fd = ::open(target.c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_open(const char* path, fuse_file_info* fi) {
    int fd = ::open(resolve(path).c_str(), (fi->flags & ~O_CREAT) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int cf_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int cf_statfs(const char*, struct statvfs* st) { return result(::statvfs(backing.c_str(), st)); }
int cf_release(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }

int cf_fsync(const char*, int datasync, fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

int cf_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
        return 2;
    }
    char real[PATH_MAX];
    if (!::realpath(argv[1], real)) {
        std::perror(argv[1]);
        return 1;
    }
    backing = real;

    fuse_operations ops{};
    ops.init = cf_init;
    ops.getattr = cf_getattr;
    ops.access = cf_access;
    ops.readlink = cf_readlink;
    ops.opendir = cf_opendir;
    ops.readdir = cf_readdir;
    ops.releasedir = cf_releasedir;
    ops.fsyncdir = cf_fsyncdir;
    ops.mkdir = cf_mkdir;
    ops.symlink = cf_symlink;
    ops.link = cf_link;
    ops.unlink = cf_unlink;
    ops.rmdir = cf_rmdir;
    ops.rename = cf_rename;
    ops.chmod = cf_chmod;
    ops.chown = cf_chown;
    ops.truncate = cf_truncate;
    ops.utimens = cf_utimens;
    ops.create = cf_create;
    ops.open = cf_open;
    ops.read = cf_read;
    ops.write = cf_write;
    ops.statfs = cf_statfs;
    ops.release = cf_release;
    ops.fsync = cf_fsync;
    ops.fallocate = cf_fallocate;

    std::string fsname = "fsname=casefold";
    std::vector<char*> args{argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                            const_cast<char*>(fsname.c_str()), argv[2]};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
