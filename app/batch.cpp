#include "app/batch.h"

#include "imaging/path_text.h"
#include "imaging/web_image.h"

#include <exception>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Why `output` must not be written, or an empty text when it may. Files are compared, not
// spellings, so a case-insensitive disk or two spellings of one folder cannot slip through.
// Only an existing file can be one of those, which keeps the comparisons to re-runs.
std::string refusal(const fs::path& output, const std::vector<fs::path>& photos,
                    const std::vector<PhotoOutcome>& done)
{
    std::error_code error;
    if (!fs::exists(output, error)) return {};
    for (const fs::path& photo : photos)
        if (fs::equivalent(output, photo, error))
            return "Not written, it would replace the selected photo " + imaging::utf8(output.filename());
    for (const PhotoOutcome& earlier : done)
        if (earlier.written() && fs::equivalent(output, earlier.output, error))
            return "Not written, it would replace " + imaging::utf8(output.filename()) + " made from " +
                   imaging::utf8(earlier.input.filename());
    return {};
}

}  // namespace

fs::path output_path_for(const fs::path& folder, const fs::path& photo)
{
    fs::path name = photo.stem();  // path::stem keeps ".heic" whole, as it should
    name += "_web.jpg";
    return folder / name;
}

void convert_for_web(const fs::path& input, const fs::path& output, int max_dimension)
{
    resize_for_web(input, output, max_dimension);
}

std::vector<PhotoOutcome> run_batch(const std::vector<fs::path>& photos, const fs::path& folder, int max_dimension,
                                    const PhotoConverter& convert)
{
    std::vector<PhotoOutcome> outcomes;
    outcomes.reserve(photos.size());
    for (const fs::path& photo : photos) {
        PhotoOutcome outcome{photo, output_path_for(folder, photo), {}};
        outcome.failure = refusal(outcome.output, photos, outcomes);
        if (outcome.written()) {
            try {
                convert(photo, outcome.output, max_dimension);
            } catch (const std::exception& error) {
                outcome.failure = error.what();
                if (outcome.failure.empty()) outcome.failure = "unknown error";
            }
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}
