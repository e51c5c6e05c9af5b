#include "imaging/output_file.h"
#include "imaging/path_text.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace imaging {
namespace {

namespace fs = std::filesystem;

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
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    fs::path name = target.filename();
    name += ".";
    name += suffix;
    name += ".part";
    return target.parent_path() / fs::path(".").concat(name.native());
}

}  // namespace

void write_file_replacing(const fs::path& target, const std::function<void(std::ostream&)>& write)
{
#ifdef _WIN32
    // Windows would refuse the replacement at the end anyway (wine lets it through); refusing
    // first spares the encoding.
    if (is_read_only_file(target)) throw std::runtime_error("cannot replace " + describe(target) + ": " + READ_ONLY);
#endif
    const fs::path temporary = temporary_sibling(target);
    std::error_code ignored;
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            const int error = errno;
            throw std::runtime_error("cannot create a file in \"" + utf8(target.parent_path()) +
                                     "\": " + error_text(error));
        }
        errno = 0;
        write(out);
        out.flush();
        if (out) out.close();
        if (!out) throw std::runtime_error("cannot write " + describe(target) + ": " + error_text(errno));
        std::error_code ec;
        fs::rename(temporary, target, ec);
        if (ec) throw std::runtime_error("cannot replace " + describe(target) + ": " + replace_failure(target, ec));
    } catch (...) {
        // The stream is closed by now (it lived in the try block), which Windows needs before
        // the file can be removed.
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace imaging
