// A stand-in for the conversion that decodes nothing and shows who converts alongside whom:
// each photo asks the batch's budget for its pixels, then stays among `converting` while the
// test's own step runs, under the lock, so that the test can wait for a partner or note who
// else is converting.
#pragma once

#include "batch/batch.h"

#include "fixtures.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct SideBySide {
    // What each photo, named by its file name, asks the budget for.
    explicit SideBySide(std::map<std::string, std::int64_t> photo_pixels) : pixels(std::move(photo_pixels)) {}
    SideBySide(const SideBySide&) = delete;
    SideBySide& operator=(const SideBySide&) = delete;

    // Called with the photo's name while it is converting, the lock held.
    using Step = std::function<void(const std::string& name, std::unique_lock<std::mutex>& lock)>;

    // The converter for BatchSettings::convert; it refers to this object, which must outlive the batch.
    PhotoConverter converter(Step step)
    {
        return [this, step = std::move(step)](const std::filesystem::path& input, const std::filesystem::path&, int,
                                              const WebOutput&, const Sharing& sharing) {
            const std::string name = fixtures::utf8(input.filename());
            sharing.before_decoding(pixels.at(name));
            std::unique_lock lock(mutex);
            converting.push_back(name);
            changed.notify_all();
            step(name, lock);
            converting.erase(std::find(converting.begin(), converting.end(), name));
        };
    }

    // Until another photo converts too: the bound only ends a wait for a partner that never comes.
    void wait_for_partner(std::unique_lock<std::mutex>& lock)
    {
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return converting.size() > 1; });
    }

    // Whether `name` is converting now; the lock held.
    bool is_converting(const std::string& name) const
    {
        return std::find(converting.begin(), converting.end(), name) != converting.end();
    }

    const std::map<std::string, std::int64_t> pixels;
    std::vector<std::string> converting;  // the photos converting now, guarded by the lock

private:
    std::mutex mutex;
    std::condition_variable changed;
};
