#include "imaging/output/output_file.h"

#include "imaging/common/path_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace imaging {
namespace {

namespace fs = std::filesystem;

constexpr const char* TEMPORARY_END = ".part";
constexpr std::size_t RANDOM_DIGITS = 16;

std::string describe(const fs::path& p) { return "\"" + utf8(p.filename()) + "\""; }

std::string error_text(int error) { return std::generic_category().message(error ? error : EIO); }

// The text of a file-system error, in fixed English. On Windows the system's own texts come in
// the ANSI code page, not UTF-8, so only the portable condition's text is used there.
std::string error_text(const std::error_code& ec)
{
    const std::error_condition condition = ec.default_error_condition();
    if (condition.category() == std::generic_category()) return condition.message();
#ifdef _WIN32
    return "system error " + std::to_string(ec.value());
#else
    return ec.message();
#endif
}

#ifdef _WIN32
constexpr const char* READ_ONLY = "the file is read-only";

bool is_read_only_file(const fs::path& p)
{
    std::error_code ignored;
    const fs::file_status status = fs::status(p, ignored);
    return fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

int close_file(int fd) { return _close(fd); }
long long write_some(int fd, const char* data, std::size_t size)
{
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
#else
int close_file(int fd) { return ::close(fd); }
long long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
#endif

// Why `target` could not be replaced. Windows refuses to replace a file that another program
// holds open (a viewer, a preview pane, a virus scanner) or that is read-only, and reports both
// as a bare "permission denied"; say which it is.
std::string replace_failure([[maybe_unused]] const fs::path& target, const std::error_code& ec)
{
#ifdef _WIN32
    std::error_code ignored;
    if (fs::is_regular_file(target, ignored) && ec.default_error_condition() == std::errc::permission_denied)
        return is_read_only_file(target) ? READ_ONLY : "the file is open in another program";
#endif
    return error_text(ec);
}

fs::path temporary_sibling(const fs::path& target)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[RANDOM_DIGITS + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    fs::path name = target.filename();
    name += ".";
    name += suffix;
    name += TEMPORARY_END;
    return target.parent_path() / fs::path(".").concat(name.native());
}

// A stream's buffer writing straight to a descriptor, which stays the caller's.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override
    {
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool flush_buffer()
    {
        for (const char* at = pbase(); at < pptr();) {
            const long long n = write_some(fd_, at, static_cast<std::size_t>(pptr() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            at += n;
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return true;
    }

    int fd_;
    int error_ = 0;
    std::array<char, 1 << 16> buffer_;
};

// Runs `write` into `fd` and flushes it; throws naming `target` when a write fails.
void write_all(int fd, const fs::path& target, const std::function<void(std::ostream&)>& write)
{
    DescriptorBuffer buffer(fd);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + describe(target) + ": " + error_text(buffer.error()));
}

[[noreturn]] void cannot_create(const fs::path& target, int error)
{
    throw std::runtime_error("cannot create a file in \"" + utf8(target.parent_path()) + "\": " + error_text(error));
}

void rename_over(const fs::path& temporary, const fs::path& target)
{
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) throw std::runtime_error("cannot replace " + describe(target) + ": " + replace_failure(target, ec));
}

// An open descriptor, closed on every path.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0) close_file(fd);
    }
};

#ifdef _WIN32

// A new hidden file beside `target`, open for writing. Opened without delete sharing, it cannot be
// removed by anyone else while this writer holds it.
int create_temporary(const fs::path& target, fs::path& temporary)
{
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_sibling(target);
        int fd = -1;
        const errno_t error = _wsopen_s(&fd, temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY |
                                                                    _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
        if (error == 0) return fd;
        if (error != EEXIST || attempt == 8) cannot_create(target, error);
    }
}

#else

// A new hidden file beside `target`, open for writing and locked, so that a batch cleaning the
// folder leaves it alone. A cleaner may have taken the name between its creation and the lock;
// then another name is made.
int create_temporary(const fs::path& target, fs::path& temporary)
{
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_sibling(target);
        Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (file.fd < 0) {
            if (errno != EEXIST || attempt == 8) cannot_create(target, errno);
            continue;
        }
        struct stat opened {}, named {};
        if (::flock(file.fd, LOCK_EX) == 0 && ::fstat(file.fd, &opened) == 0 && ::stat(temporary.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
            return std::exchange(file.fd, -1);
        if (attempt == 8) cannot_create(target, EAGAIN);
    }
}

// Writes through a file without a name, so a process killed meanwhile leaves nothing. Returns
// false, having done nothing, where the file system or the kernel cannot make such files.
bool write_unnamed(const fs::path& target, const std::function<void(std::ostream&)>& write)
{
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Descriptor file{::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS || errno == ENOSPC ||
            errno == EDQUOT || errno == EMFILE || errno == ENFILE)
            cannot_create(target, errno);
        return false;  // EOPNOTSUPP, EISDIR (a kernel without O_TMPFILE), EINVAL and the like
    }
    // Locked before it has a name, so that from its first moment under a temporary name below no
    // cleaner takes it for abandoned.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    if (::flock(file.fd, LOCK_EX) != 0 || ::access(self.c_str(), F_OK) != 0) return false;  // no /proc: no linking
    write_all(file.fd, target, write);
    // The name the file gets: the target's when there is none yet, else a temporary one that then
    // replaces the target in one step.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) throw std::runtime_error("cannot replace " + describe(target) + ": " + error_text(errno));
    for (int attempt = 0;; ++attempt) {
        const fs::path temporary = temporary_sibling(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            try {
                rename_over(temporary, target);
            } catch (...) {
                ::unlink(temporary.c_str());
                throw;
            }
            return true;
        }
        if (errno != EEXIST || attempt == 8)
            throw std::runtime_error("cannot replace " + describe(target) + ": " + error_text(errno));
    }
}

#endif

void write_named(const fs::path& target, const std::function<void(std::ostream&)>& write)
{
    fs::path temporary;
    Descriptor file{create_temporary(target, temporary)};
    try {
        write_all(file.fd, target, write);
        // Closed before the rename: Windows renames no file that is open without delete sharing.
        const int closed = close_file(std::exchange(file.fd, -1));
        if (closed != 0) throw std::runtime_error("cannot write " + describe(target) + ": " + error_text(errno));
        rename_over(temporary, target);
    } catch (...) {
        if (file.fd >= 0) close_file(std::exchange(file.fd, -1));
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Removes the temporary file `path` unless a writer still holds it.
void remove_unless_held(const fs::path& path)
{
#ifdef _WIN32
    std::error_code ignored;
    fs::remove(path, ignored);  // refused while its writer has it open
#else
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;  // a live writer holds it
    ::unlink(path.c_str());
#endif
}

}  // namespace

void write_file_replacing(const fs::path& target, const std::function<void(std::ostream&)>& write)
{
#ifdef _WIN32
    // Windows would refuse the replacement at the end anyway (wine lets it through); refusing
    // first spares the encoding.
    if (is_read_only_file(target)) throw std::runtime_error("cannot replace " + describe(target) + ": " + READ_ONLY);
#else
    if (write_unnamed(target, write)) return;
#endif
    write_named(target, write);
}

bool is_temporary_name(const std::string& name, const std::string& target_suffix)
{
    const std::size_t end = std::char_traits<char>::length(TEMPORARY_END);
    // "." + at least one character + target_suffix + "." + 16 hex digits + ".part"
    if (name.size() < 1 + 1 + target_suffix.size() + 1 + RANDOM_DIGITS + end || name[0] != '.' ||
        !name.ends_with(TEMPORARY_END))
        return false;
    const std::size_t digits = name.size() - end - RANDOM_DIGITS;
    for (std::size_t i = digits; i < digits + RANDOM_DIGITS; ++i)
        if (!is_hex_digit(name[i])) return false;
    return name[digits - 1] == '.' && name.compare(digits - 1 - target_suffix.size(), target_suffix.size(), target_suffix) == 0;
}

void remove_abandoned_temporaries(const fs::path& folder, const std::string& target_suffix) noexcept
{
    try {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::u8string name = it->path().filename().u8string();
            if (!is_temporary_name(std::string(name.begin(), name.end()), target_suffix)) continue;
            std::error_code ignored;
            if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) remove_unless_held(it->path());
        }
    } catch (...) {
        // Out of memory while listing: the files stay for the next batch.
    }
}

}  // namespace imaging
