/*
 * Reads this process's memory use and descriptor count from getrusage and /proc/self.
 */
#include "process_stats.h"

#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

long peak_rss_kb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long current_rss_kb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages: with 4096-byte pages, 100 resident pages give 100 * 4 = 400 kilobytes.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int open_descriptor_count()
{
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}
