#include "batch/batch_order.h"

#include "imaging/common/path_text.h"

#include <algorithm>
#include <numeric>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

constexpr int MAX_LINK_HOPS = 40;

// The names under which a path may reach its file: its own, and those of the symbolic links it
// leads through, dangling ones included (a later photo's output may bring the target to life).
std::vector<std::string> reachable_keys(const fs::path& path)
{
    std::vector<std::string> keys{name_key(path.filename())};
    fs::path at = path;
    std::error_code error;
    for (int hop = 0; hop < MAX_LINK_HOPS && fs::is_symlink(at, error); ++hop) {
        const fs::path target = fs::read_symlink(at, error);
        if (error) break;
        at = target.is_absolute() ? target : at.parent_path() / target;
        if (!at.filename().empty()) keys.push_back(name_key(at.filename()));
    }
    return keys;
}

}  // namespace

std::string name_key(const fs::path& name)
{
    const std::string text = imaging::utf8(name);
    std::string key;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (key.empty() || key.back() != '\x80') key.push_back('\x80');
        } else {
            key.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c);
        }
    }
    return key;
}

std::vector<std::vector<std::size_t>> photos_to_wait_for(const std::vector<fs::path>& photos,
                                                         const std::vector<fs::path>& outputs)
{
    // Photos that only read the same file need no order. For outputs, waiting for the latest
    // earlier photo writing under a key is enough: that one waited for those before it.
    std::unordered_map<std::string, std::size_t> latest_writer;
    std::unordered_map<std::string, std::vector<std::size_t>> readers;
    std::vector<std::vector<std::size_t>> waits(photos.size());
    const auto wait_for = [&](std::size_t photo, std::size_t earlier) {
        if (std::find(waits[photo].begin(), waits[photo].end(), earlier) == waits[photo].end())
            waits[photo].push_back(earlier);
    };
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const std::vector<std::string> input_keys = reachable_keys(photos[i]);
        const std::vector<std::string> output_keys = reachable_keys(outputs[i]);
        for (const std::string& key : input_keys)
            if (const auto writer = latest_writer.find(key); writer != latest_writer.end()) wait_for(i, writer->second);
        for (const std::string& key : output_keys) {
            if (const auto writer = latest_writer.find(key); writer != latest_writer.end()) wait_for(i, writer->second);
            if (const auto read = readers.find(key); read != readers.end())
                for (const std::size_t reader : read->second) wait_for(i, reader);
        }
        for (const std::string& key : input_keys) readers[key].push_back(i);
        for (const std::string& key : output_keys) latest_writer[key] = i;
    }
    return waits;
}

std::vector<std::size_t> start_order(const std::vector<std::int64_t>& costs,
                                     const std::vector<std::vector<std::size_t>>& waits)
{
    std::vector<std::size_t> by_cost(costs.size());
    std::iota(by_cost.begin(), by_cost.end(), std::size_t{0});
    std::stable_sort(by_cost.begin(), by_cost.end(), [&](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });
    // A photo comes once all it waits for have: those are earlier in the selection, so the
    // walk down to them ends.
    std::vector<std::size_t> order;
    order.reserve(costs.size());
    std::vector<bool> placed(costs.size(), false);
    std::vector<std::size_t> pending;
    for (const std::size_t photo : by_cost) {
        pending.push_back(photo);
        while (!pending.empty()) {
            const std::size_t at = pending.back();
            if (placed[at]) {
                pending.pop_back();
                continue;
            }
            const auto unplaced = std::find_if(waits[at].begin(), waits[at].end(), [&](std::size_t w) { return !placed[w]; });
            if (unplaced != waits[at].end()) {
                pending.push_back(*unplaced);
                continue;
            }
            placed[at] = true;
            order.push_back(at);
            pending.pop_back();
        }
    }
    return order;
}
