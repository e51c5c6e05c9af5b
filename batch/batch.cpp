#include "batch/batch.h"

#include "batch/batch_order.h"
#include "imaging/common/path_text.h"
#include "imaging/memory_return.h"
#include "imaging/output/output_file.h"
#include "imaging/startup.h"
#include "imaging/work/decode_watch.h"
#include "imaging/work/spare_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Why `output` must not be written, or an empty text when it may. Files are compared, not
// spellings, so a case-insensitive disk or two spellings of one folder cannot slip through.
// Only an existing file can be one of those, which keeps the comparisons to re-runs. Of the
// earlier photos only those already done count: any other one writes a different file.
std::string refusal(const fs::path& output, const std::vector<fs::path>& photos,
                    const std::vector<PhotoOutcome>& outcomes, std::size_t photo,
                    const std::unique_ptr<std::atomic<bool>[]>& done)
{
    std::error_code error;
    if (!fs::exists(output, error)) return {};
    for (const fs::path& selected : photos)
        if (fs::equivalent(output, selected, error))
            return "Not written, it would replace the selected photo " + imaging::utf8(output.filename());
    for (std::size_t i = 0; i < photo; ++i) {
        const PhotoOutcome& earlier = outcomes[i];
        if (done[i].load(std::memory_order_acquire) && earlier.written() && fs::equivalent(output, earlier.output, error))
            return "Not written, it would replace " + imaging::utf8(output.filename()) + " made from " +
                   imaging::utf8(earlier.input.filename());
    }
    return {};
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

int jobs_for(int requested, std::size_t photos)
{
    const int jobs = requested > 0 ? requested : cores();
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), photos));
}

// One batch as its converting threads share it: the outcomes they fill in, which photos are
// done, the budget of memory, and what ends the batch early.
struct BatchRun {
    BatchRun(const std::vector<fs::path>& selected, const fs::path& folder, int longest_edge,
             const BatchSettings& batch_settings)
        : photos(selected), max_dimension(longest_edge), settings(batch_settings), costs(selected.size(), 0),
          done(std::make_unique<std::atomic<bool>[]>(selected.size())), escaped_at(selected.size())
    {
        outcomes.reserve(photos.size());
        std::vector<fs::path> outputs;
        for (const fs::path& photo : photos) {
            outcomes.push_back({photo, output_path_for(folder, photo, settings.output), {}});
            outputs.push_back(outcomes.back().output);
        }
        waits = photos_to_wait_for(photos, outputs);
    }

    bool stop_requested() const { return settings.stop && settings.stop->load(); }

    // What each thread runs: its share of the photos' costs; once every thread has read its
    // share, the next photo not yet taken, until none is left or the batch stops.
    void work(int decoder_threads)
    {
        read_costs();
        wait_for_order();
        for (std::size_t k; !stop && !stop_requested() && (k = next++) < photos.size();)
            convert_one(order[k], decoder_threads);
        // With no photo left to start, this thread frees what the others cannot use, then
        // takes parts of their work until the last of them is done.
        const int still_converting = --converting;
        imaging::give_surplus_back(still_converting);
        if (still_converting > 0)
            spare.serve();
        else
            spare.close();
        end_conversion_thread();
    }

    // What each photo costs, read on every thread side by side: a header is a few reads and a
    // parse, yet a batch of a thousand photos would wait for them one by one.
    void read_costs()
    {
        if (!settings.cost || photos.size() < 2) return;
        for (std::size_t i; (i = next_cost++) < photos.size() && !stop_requested();) {
            try {
                costs[i] = settings.cost(photos[i]);
            } catch (...) {
                costs[i] = 0;  // its conversion will say what is wrong with it
            }
        }
    }

    // The last thread to have read its costs orders the photos; the others wait for it.
    void wait_for_order()
    {
        std::unique_lock lock(order_mutex);
        ++arrived;
        if (!order_photos_if_all_arrived()) ordered.wait(lock, [&] { return budget.has_value(); });
    }

    // Once `threads` have started (none will start after): the order, if all of them have read
    // their costs already.
    void started(int threads)
    {
        std::lock_guard lock(order_mutex);
        workers = threads;
        order_photos_if_all_arrived();
    }

    // Under order_mutex.
    bool order_photos_if_all_arrived()
    {
        if (budget || workers < 0 || arrived < workers) return budget.has_value();
        order = start_order(costs, waits);
        weigh_photos();
        budget.emplace(order, settings.memory_budget);
        ordered.notify_all();
        return true;
    }

    // Each photo's share of the batch's work, in units of which the batch has about 2^40: its
    // cost's part of all costs, at least 2 units, so that its decoding can count for all but one.
    void weigh_photos()
    {
        double costs_total = 0;
        for (const std::int64_t cost : costs) costs_total += static_cast<double>(std::max<std::int64_t>(cost, 1));
        constexpr double UNITS = 1099511627776.0;  // 2^40
        shares.resize(photos.size());
        counted.assign(photos.size(), 0);
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const double part = static_cast<double>(std::max<std::int64_t>(costs[i], 1)) / costs_total;
            shares[i] = std::max<std::int64_t>(2, static_cast<std::int64_t>(part * UNITS));
            all_shares += shares[i];
        }
    }

    // Photo i has `parts` of its `of` parts (rows or tiles) decoded: its share counts as far,
    // less its last unit, which comes once its copy is written or it has failed.
    void count_parts(std::size_t i, int parts, int of)
    {
        if (of <= 0) return;
        const auto units = std::min(shares[i] - 1, static_cast<std::int64_t>(static_cast<double>(shares[i]) *
                                                                             std::clamp(parts, 0, of) / of));
        if (units <= counted[i]) return;
        add_work(units - counted[i]);
        counted[i] = units;
    }

    // The work done grows by `units`: told to work_done each time it has grown by a thousandth
    // of the batch since last told, and at the end, under a lock, so that what it is told rises.
    void add_work(std::int64_t units)
    {
        const std::int64_t now = units_done += units;
        if (!settings.work_done) return;
        if (now < all_shares && now - told_work.load(std::memory_order_relaxed) < all_shares / 1000) return;
        std::lock_guard lock(work_mutex);
        const std::int64_t latest = units_done.load();
        if (latest <= told_work.load(std::memory_order_relaxed)) return;
        told_work.store(latest, std::memory_order_relaxed);
        settings.work_done(latest >= all_shares ? 1.0 : static_cast<double>(latest) / static_cast<double>(all_shares));
    }

    // Photo i, once the photos it waits for are done; its outcome, and the count of those finished.
    void convert_one(std::size_t i, int decoder_threads)
    {
        {
            std::unique_lock lock(progress_mutex);
            progress.wait(lock, [&] {
                return std::all_of(waits[i].begin(), waits[i].end(),
                                   [&](std::size_t earlier) { return done[earlier].load(); });
            });
        }
        PhotoOutcome& outcome = outcomes[i];
        // A photo that waited for an earlier one may find the batch stopped meanwhile.
        bool skipped = stop_requested();
        try {
            outcome.failure = skipped ? NOT_STARTED : refusal(outcome.output, photos, outcomes, i, done);
            if (outcome.written()) {
                imaging::DecodeWatch watch;
                watch.stop = settings.stop;
                watch.parts_decoded = [this, i](int parts, int of) { count_parts(i, parts, of); };
                try {
                    // A batch stopped while the photo waits for memory does not decode it.
                    const Sharing sharing{[&](std::int64_t bytes) {
                                              watch.check();
                                              budget->admit(i, bytes);
                                              watch.check();
                                          },
                                          decoder_threads, &spare, &watch};
                    settings.convert(photos[i], outcome.output, max_dimension, settings.output, sharing);
                } catch (const imaging::ConversionStopped&) {
                    outcome.failure = NOT_STARTED;
                    skipped = true;
                } catch (const std::exception& error) {
                    outcome.failure = error.what();
                    if (outcome.failure.empty()) outcome.failure = "unknown error";
                }
            }
        } catch (...) {
            std::lock_guard lock(progress_mutex);
            if (i < escaped_at) escaped = std::current_exception(), escaped_at = i;
            stop = true;
        }
        budget->release(i);
        if (!skipped) add_work(shares[i] - counted[i]);
        {
            std::lock_guard lock(progress_mutex);
            done[i].store(true, std::memory_order_release);
            // Under the lock, so that the counts arrive in order.
            if (!skipped && settings.photo_finished) settings.photo_finished(++finished);
        }
        progress.notify_all();
    }

    const std::vector<fs::path>& photos;
    const int max_dimension;
    const BatchSettings& settings;
    std::vector<PhotoOutcome> outcomes;
    std::vector<std::vector<std::size_t>> waits;
    std::vector<std::int64_t> costs;  // what each photo costs, to start the costliest first
    std::atomic<std::size_t> next_cost{0};
    std::mutex order_mutex;
    std::condition_variable ordered;
    int workers = -1;  // the threads started, once all are; guarded by order_mutex, as are these:
    int arrived = 0;   // threads that have read their share of the costs
    std::vector<std::size_t> order;  // the order the photos start in
    std::optional<PixelBudget> budget;  // admits them in that order; set once they are ordered
    // What each photo weighs of the batch's work, in all, and how much of each the threads
    // converting it have counted so far (one at a time); set once the photos are ordered.
    std::vector<std::int64_t> shares;
    std::int64_t all_shares = 0;
    std::vector<std::int64_t> counted;
    std::atomic<std::int64_t> units_done{0};  // the units done so far
    std::mutex work_mutex;                   // held while work_done is told
    std::atomic<std::int64_t> told_work{0};  // what work_done was last told; set under work_mutex
    std::atomic<int> converting{0};  // threads that may still start a photo
    imaging::SpareThreads spare;     // the others, lent to the conversions still running
    const std::unique_ptr<std::atomic<bool>[]> done;
    std::mutex progress_mutex;
    std::condition_variable progress;
    std::atomic<std::size_t> next{0};
    // Anything but a std::exception is not a reason to show: it ends the batch, as it would
    // have ended a loop over the photos, and is thrown again once every thread has stopped.
    std::exception_ptr escaped;
    std::size_t escaped_at;  // guarded by progress_mutex, as is escaped
    std::atomic<bool> stop{false};
    std::size_t finished = 0;  // guarded by progress_mutex
};

}  // namespace

fs::path output_path_for(const fs::path& folder, const fs::path& photo, const WebOutput& web)
{
    fs::path name = photo.stem();  // path::stem keeps ".heic" whole, as it should
    name += web.name_suffix;
    return folder / name;
}

void convert_for_web(const fs::path& input, const fs::path& output, int max_dimension, const WebOutput& web,
                     const Sharing& sharing)
{
    resize_for_web(input, output, max_dimension, web, sharing);
}

std::vector<PhotoOutcome> run_batch(const std::vector<fs::path>& photos, const fs::path& folder, int max_dimension,
                                    const BatchSettings& settings, BatchLoad* load)
{
    // What an earlier batch killed midway left behind; a batch still writing here keeps its own.
    imaging::remove_abandoned_temporaries(folder, settings.output.name_suffix);
    BatchRun run(photos, folder, max_dimension, settings);
    // Fewer photos than cores, one photo alone above all: the spare cores decode with it.
    const int jobs = jobs_for(settings.jobs, photos.size());
    const int decoder_threads = std::max(1, cores() / std::max(1, jobs));

    // Even a single job runs on a thread of its own: one job and several take the same path.
    std::vector<std::thread> threads;
    run.converting = jobs;
    for (int t = 0; t < jobs; ++t) {
        try {
            threads.emplace_back([&run, decoder_threads] { run.work(decoder_threads); });
        } catch (const std::system_error&) {
            run.converting -= jobs - t;
            if (threads.empty()) throw;
            break;  // the threads already started share the photos
        }
    }
    run.started(static_cast<int>(threads.size()));
    for (std::thread& thread : threads) thread.join();
    // What the conversions kept for the next photo, and what they freed, goes back to the system.
    imaging::give_memory_back();

    if (run.escaped) std::rethrow_exception(run.escaped);
    for (std::size_t i = 0; i < photos.size(); ++i)
        if (!run.done[i].load()) run.outcomes[i].failure = NOT_STARTED;
    if (load) *load = run.budget->load();
    return std::move(run.outcomes);
}
