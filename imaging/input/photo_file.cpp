/*
 * Opens a photo once, checks on the open handle or descriptor that it is a regular file, and keeps
 * a C runtime descriptor until destruction. Windows and POSIX have separate versions with the same
 * outcome: a usable descriptor or a std::runtime_error naming the file. Readers get the descriptor
 * through rewound(), which puts it back at the start first.
 */
#include "imaging/input/photo_file.h"

#include "imaging/common/path_text.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace imaging {
namespace {

// Only the last part of the path goes into messages, not its folders.
std::string quoted_name(const std::filesystem::path& path) { return "\"" + utf8(path.filename()) + "\""; }

[[noreturn]] void refuse(const std::filesystem::path& path, const char* what)
{
    throw std::runtime_error(quoted_name(path) + " is " + what + ", not a photo file");
}

// `error` is an errno value on both systems, so the Windows code translates its own codes before
// calling.
[[noreturn]] void cannot_open(const std::filesystem::path& path, int error)
{
    throw std::runtime_error("cannot open " + quoted_name(path) + ": " + std::generic_category().message(error));
}

}  // namespace

#ifdef _WIN32

PhotoFile::PhotoFile(const std::filesystem::path& path) : path_(path)
{
    std::error_code ignored;
    // CreateFileW as called below fails on a folder with a plain access error, so folders are
    // named first. If this query itself fails it gives false, and the open reports the cause.
    if (std::filesystem::is_directory(path, ignored)) refuse(path, "a folder");
    // Others may read it meanwhile, nobody may change it; opening a pipe does not wait here.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        cannot_open(path, error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                          : error == ERROR_SHARING_VIOLATION                              ? EBUSY
                                                                                          : EACCES);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // A constructor that throws runs no destructor, so each refusal must close the handle
        // itself.
        CloseHandle(handle);
        refuse(path, type == FILE_TYPE_PIPE ? "a named pipe" : type == FILE_TYPE_CHAR ? "a device" : "not a regular file");
    }
    // On success the descriptor owns the handle, and closing both would be a mistake; on failure
    // the handle is still ours to close. Binary mode keeps photo bytes from being translated as
    // text.
    descriptor_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (descriptor_ < 0) {
        CloseHandle(handle);
        cannot_open(path, EMFILE);
    }
}

PhotoFile::~PhotoFile() { _close(descriptor_); }  // closes the handle too

int PhotoFile::rewound() const
{
    if (_lseeki64(descriptor_, 0, SEEK_SET) != 0) cannot_open(path_, errno);
    return descriptor_;
}

#else

// O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY stops a terminal
// opened by mistake from becoming the controlling one.
PhotoFile::PhotoFile(const std::filesystem::path& path) : path_(path)
{
    // Without O_NONBLOCK, opening a named pipe waits for a writer, for ever if none comes.
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat status {};
    if (descriptor_ < 0) {
        // A socket cannot be opened at all; the name's type only words the message.
        const int error = errno;
        if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) refuse(path, "a socket");
        cannot_open(path, error);
    }
    // Asks about the open descriptor and not the name, so the answer holds for the very file that
    // will be read.
    if (fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
        const mode_t mode = status.st_mode;
        ::close(descriptor_);
        refuse(path, S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a named pipe"
                     : S_ISBLK(mode) || S_ISCHR(mode) ? "a device"
                                                      : "not a regular file");
    }
    // A regular file reads the same either way; plain blocking reads are what the decoders expect.
    ::fcntl(descriptor_, F_SETFL, ::fcntl(descriptor_, F_GETFL) & ~O_NONBLOCK);
}

PhotoFile::~PhotoFile() { ::close(descriptor_); }

// Duplicates of a descriptor share its position, so this also moves any reader still using one.
int PhotoFile::rewound() const
{
    if (::lseek(descriptor_, 0, SEEK_SET) != 0) cannot_open(path_, errno);
    return descriptor_;
}

#endif

}  // namespace imaging
