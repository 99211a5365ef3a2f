// Writing the settings file so that a crash mid-save leaves the old file
// whole, and a save keeps what the player set up around it: symbolic links
// to a shared settings file, its owner and its mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kw_settings.h"

namespace KwSettings {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The file that path names once its symbolic links are followed. A relative
// link target counts from the link's folder; the last target may not exist
// yet (a link to a file that a save creates).
bool FollowLinks(std::filesystem::path path, std::filesystem::path& out) {
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = path;
            return true;
        }
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) {
            errno = error.value();
            return false;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    errno = ELOOP;
    return false;
}

bool WriteAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// Truncates and rewrites the file itself: its inode, links and owner stay.
bool RewriteInPlace(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, text);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Gives the new file the old one's owner, then its permission bits (a change
// of owner clears set-id bits, so the mode comes second).
bool TakeOwnerAndMode(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return false;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

void SyncFolder(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

bool ReplaceFile(const std::filesystem::path& path, std::string_view text,
                 const std::function<void()>& after_temp_written) {
    std::filesystem::path target;
    if (!FollowLinks(path, target)) {
        return false;
    }
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISREG(old.st_mode) && old.st_nlink > 1) {
        return RewriteInPlace(target, text);
    }
    const std::string temp = target.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    if (exists && !TakeOwnerAndMode(fd, old)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return RewriteInPlace(target, text);
    }
    const bool ok = WriteAll(fd, text);
    const int saved = errno;
    ::close(fd);
    if (ok && after_temp_written) {
        after_temp_written();
    }
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = ok ? errno : saved;
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    // Make the rename itself durable.
    SyncFolder(target);
    return true;
}

} // namespace KwSettings
