// The process's own diagnostic pages: the profiling index, its command line, symbol lookup and a
// live page of memory and scheduling figures.
#ifndef ORVIX_RESTAPI_RUNTIME_H_
#define ORVIX_RESTAPI_RUNTIME_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvix::restapi {

// HTML index of the profiling endpoints.
std::string ProfilingIndex();

// The process's arguments separated by NUL bytes, as in /proc/self/cmdline without the last NUL.
std::string CommandLine();

// Answers a symbol lookup: "num_symbols: 1" and one "0x<address> <name>" line per address of the
// "+"-separated hexadecimal addresses that names a symbol of this process.
std::string Symbolize(std::string_view addresses);

// A snapshot of the process: /proc/self/status and stat figures, open descriptors and the
// allocator's heap figures.
nlohmann::json RuntimeStats();

// The page that shows RuntimeStats() live; it polls `data_path` every second.
std::string RuntimeStatsPage(std::string_view data_path);

}  // namespace orvix::restapi

#endif  // ORVIX_RESTAPI_RUNTIME_H_
