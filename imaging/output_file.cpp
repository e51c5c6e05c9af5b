#include "imaging/output_file.h"
#include "imaging/path_text.h"

#include <cerrno>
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
        if (ec) throw std::runtime_error("cannot replace " + describe(target) + ": " + ec.message());
    } catch (...) {
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace imaging
