/*
 * Builds the bodies of the process's diagnostic endpoints from what the process can learn about
 * itself: the /proc/self files, the dynamic loader, the ELF symbol tables of its mapped files and
 * the C allocator's counters. Symbolize parses hexadecimal addresses and names each one through
 * dladdr. When dladdr gives no symbol name, it falls back to SymbolFromFile, which reads the
 * file's section headers and full symbol table with ReadAt; the name is then demangled.
 * RuntimeStats gathers a JSON snapshot, which the script built by RuntimeStatsPage fetches once a
 * second and plots. No helper keeps state between calls, so every call reads its sources again.
 */
#include "restapi/runtime.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace orvix::restapi {
namespace {

// A file that cannot be opened gives an empty string, so callers see their fields as absent (zero)
// rather than getting an error.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which the unique_ptr frees with std::free on every
  // path.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // Any status other than 0, as for a C name such as "main" that is not mangled, gives back the
  // input unchanged; "_ZN3foo3barEv" becomes "foo::bar()".
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "VmRSS:   1234 kB" -> bytes; "Threads:  7" -> 7.
int64_t StatusField(const std::string& status, std::string_view key, bool kib) {
  // The leading newline anchors the key to the start of a line, so "voluntary_ctxt_switches"
  // cannot match inside "nonvoluntary_ctxt_switches"; as a result, a key on the file's first line
  // is never found.
  std::string needle = "\n" + std::string(key) + ":";
  size_t pos = status.find(needle);
  if (pos == std::string::npos) return 0;
  // strtoll skips the spaces after the colon and stops at " kB"; "VmRSS:   1234 kB" gives 1234,
  // returned as 1263616 bytes when kib is set. A missing key gives 0.
  int64_t v = std::strtoll(status.c_str() + pos + needle.size(), nullptr, 10);
  return kib ? v * 1024 : v;
}

// pread takes an explicit offset, so no shared file position is moved. Short reads are continued
// and EINTR is retried, while end of file (0) or an error gives false, so a truncated file is
// refused rather than half read.
bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The function or object of an ELF file's full symbol table that holds `pc`. Programs seldom
// export their own functions, so the loader's tables alone would name only library functions.
std::optional<std::string> SymbolFromFile(const char* path, uintptr_t base, uintptr_t pc) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes fd on every return path below.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  Elf64_Ehdr eh{};
  // Only 64-bit ELF files with the standard section header size are read, and the 4096-section cap
  // bounds the vector allocated next.
  if (!ReadAt(fd, &eh, sizeof(eh), 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0 || eh.e_shnum > 4096) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
    return std::nullopt;
  }
  // Symbol values of a position-independent file (ET_DYN) are relative to its load base, so pc is
  // rebased: base 0x7f0000000000 and pc 0x7f0000001234 give 0x1234. In an ET_EXEC file, values are
  // absolute addresses.
  const uint64_t offset = eh.e_type == ET_DYN ? pc - base : pc;
  for (const auto& sh : sections) {
    // Only the full SHT_SYMTAB table is searched; its sh_link must be a valid section index
    // because it names the string table used below.
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
    // Tables over 256 MiB are skipped rather than read into memory.
    if (sh.sh_size > (256u << 20)) continue;
    std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
    if (!ReadAt(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), sh.sh_offset)) continue;
    for (const auto& sym : symbols) {
      const int type = ELF64_ST_TYPE(sym.st_info);
      // Only functions and data objects with a nonzero value can match.
      if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_value == 0) continue;
      // A zero-sized symbol is treated as one byte long. A symbol at 0x1200 with size 0x40 covers
      // 0x1200 to 0x123f, so offset 0x1234 matches it.
      if (offset < sym.st_value || offset >= sym.st_value + std::max<uint64_t>(sym.st_size, 1)) {
        continue;
      }
      const Elf64_Shdr& strtab = sections[sh.sh_link];
      // The first symbol that covers the address decides; if its name offset lies outside the
      // string table, the lookup ends with no name.
      if (sym.st_name >= strtab.sh_size) return std::nullopt;
      // At most 4096 bytes are read, then the name is cut at its first NUL.
      std::string name(std::min<uint64_t>(4096, strtab.sh_size - sym.st_name), '\0');
      if (!ReadAt(fd, name.data(), name.size(), strtab.sh_offset + sym.st_name)) {
        return std::nullopt;
      }
      name.resize(std::strlen(name.c_str()));
      return name;
    }
  }
  return std::nullopt;
}

// Counts the entries of /proc/self/fd, skipping "." and ".."; if the directory cannot be opened,
// the result is 0.
int64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

// The links are relative names, so a browser resolves them under /debug/pprof/, where this index
// is served.
std::string ProfilingIndex() {
  struct Item {
    const char* name;
    const char* what;
  };
  static constexpr Item kItems[] = {
      {"cmdline", "The command line of this process, arguments separated by NUL bytes."},
      {"profile",
       "CPU profile: not available in this agent (answers 501); use perf(1) on its process."},
      {"symbol", "Looks up program counters given as a query or POST body (0x1234+0x5678)."},
      {"trace", "Execution trace: not available in this agent (answers 501)."},
  };
  std::string out =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n"
      "<p>Profiles:</p>\n<table>\n";
  for (const auto& item : kItems) {
    out += base::Sprintf("<tr><td><a href='%s'>%s</a></td><td>%s</td></tr>\n", item.name, item.name,
                         item.what);
  }
  out +=
      "</table>\n<p><a href='/debug/runtime-stats'>Runtime statistics</a> (when enabled)</p>\n"
      "</body>\n</html>\n";
  return out;
}

std::string CommandLine() {
  std::string cmdline = ReadAll("/proc/self/cmdline");
  // The kernel ends every argument with a NUL, including the last one; only that final NUL is
  // dropped.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  return cmdline;
}

std::string Symbolize(std::string_view addresses) {
  // The header line is fixed whatever the input, and addresses that name nothing produce no line.
  std::string out = "num_symbols: 1\n";
  for (std::string_view word : base::SplitString(addresses, '+')) {
    while (!word.empty() && (word.front() == ' ' || word.front() == '\n')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\n' || word.back() == '\r')) {
      word.remove_suffix(1);
    }
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    // After trimming and an optional 0x prefix, a word must have 1 to 16 hex digits; anything else
    // is skipped silently, so "0x401a2b+junk" yields at most one line.
    if (word.empty() || word.size() > 16) continue;
    uint64_t pc = 0;
    bool ok = true;
    for (char c : word) {
      int d = base::HexValue(c);
      if (d < 0) {
        ok = false;
        break;
      }
      // At most 16 digits fit exactly in 64 bits, so this shift never loses high digits.
      pc = pc << 4 | static_cast<uint64_t>(d);
    }
    // A zero address and words with a non-hex character are skipped.
    if (!ok || pc == 0) continue;
    // dladdr only consults the loader's tables; it never reads the address itself.
    Dl_info info{};
    // Addresses that lie in no loaded object give no line.
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0) continue;
    std::string name;
    // dladdr gives a symbol name only from the loader's dynamic tables; otherwise the object's
    // file is searched.
    if (info.dli_sname != nullptr) {
      name = info.dli_sname;
    } else {
      // The main program is named by its argument 0, which need not be a path to it.
      const bool main_program = info.dli_fname == nullptr || info.dli_fname[0] == '\0' ||
                                std::strcmp(info.dli_fname, program_invocation_name) == 0;
      // /proc/self/exe always names the running executable; dli_fbase is passed so that
      // SymbolFromFile can rebase pc.
      auto found = SymbolFromFile(main_program ? "/proc/self/exe" : info.dli_fname,
                                  reinterpret_cast<uintptr_t>(info.dli_fbase), pc);
      if (!found || found->empty()) continue;
      name = *found;
    }
    char hex[32];
    // "%#llx" prints with the 0x prefix, for example 0x401a2b.
    std::snprintf(hex, sizeof(hex), "%#llx", static_cast<unsigned long long>(pc));
    out += hex;
    out += ' ';
    out += Demangle(name.c_str());
    out += '\n';
  }
  return out;
}

nlohmann::json RuntimeStats() {
  // Keys absent from the status file are reported as 0 through StatusField.
  const std::string status = ReadAll("/proc/self/status");
  nlohmann::json j;
  j["rss_bytes"] = StatusField(status, "VmRSS", true);
  j["rss_peak_bytes"] = StatusField(status, "VmHWM", true);
  j["virtual_bytes"] = StatusField(status, "VmSize", true);
  j["anonymous_bytes"] = StatusField(status, "RssAnon", true);
  j["threads"] = StatusField(status, "Threads", false);
  j["voluntary_context_switches"] = StatusField(status, "voluntary_ctxt_switches", false);
  j["involuntary_context_switches"] = StatusField(status, "nonvoluntary_ctxt_switches", false);
  j["open_descriptors"] = OpenDescriptors();

  // Fields 14 and 15 of /proc/self/stat, after the command name in parentheses.
  const std::string stat = ReadAll("/proc/self/stat");
  // The command name may itself contain spaces and ")", so the last ")" is searched. The substring
  // after ") " starts at field 3, the process state.
  const size_t paren = stat.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    // Fields 14 and 15 count clock ticks: 250 ticks at 100 ticks per second are 2.5 seconds.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) j["cpu_user_seconds"] = std::strtod(field.c_str(), nullptr) / ticks;
      if (i == 15) j["cpu_system_seconds"] = std::strtod(field.c_str(), nullptr) / ticks;
    }
  }

  // glibc's mallinfo2 reports size_t totals: main-arena bytes, mmapped bytes, bytes in use, free
  // bytes, and the releasable top of the heap.
  const struct mallinfo2 mi = ::mallinfo2();
  j["heap"] = {
      {"arena_bytes", mi.arena},   {"mmap_bytes", mi.hblkhd},         {"in_use_bytes", mi.uordblks},
      {"free_bytes", mi.fordblks}, {"releasable_bytes", mi.keepcost},
  };
  return j;
}

std::string RuntimeStatsPage(std::string_view data_path) {
  // The script keeps 300 samples per chart, about five minutes at one fetch per second. It
  // flattens every JSON field into a table row, with nested keys joined by dots, such as
  // heap.in_use_bytes.
  std::string page = R"PAGE(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>orvixclient runtime statistics</title>
<style>
body { font-family: sans-serif; margin: 1em 2em; }
table { border-collapse: collapse; }
td { padding: 2px 12px; border-bottom: 1px solid #ddd; }
td.v { text-align: right; font-family: monospace; }
canvas { border: 1px solid #ccc; margin: 4px 0 12px 0; }
</style>
</head>
<body>
<h1>orvixclient runtime statistics</h1>
<p id="status">loading…</p>
<h3>Resident memory (MiB)</h3><canvas id="rss" width="600" height="120"></canvas>
<h3>Heap in use (MiB)</h3><canvas id="heap" width="600" height="120"></canvas>
<h3>Threads</h3><canvas id="threads" width="600" height="120"></canvas>
<table id="figures"></table>
<script>
"use strict";
const dataPath = "@DATA@";
const keep = 300;
const series = { rss: [], heap: [], threads: [] };
function draw(id, values) {
  const c = document.getElementById(id), g = c.getContext("2d");
  g.clearRect(0, 0, c.width, c.height);
  if (!values.length) return;
  const max = Math.max(...values) * 1.1 || 1;
  g.beginPath();
  values.forEach((v, i) => {
    const x = c.width - (values.length - 1 - i) * (c.width / keep);
    const y = c.height - v / max * c.height;
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
  g.fillText(values[values.length - 1].toFixed(2) + " (max " + (max / 1.1).toFixed(2) + ")", 4, 12);
}
function flatten(prefix, obj, rows) {
  for (const [k, v] of Object.entries(obj)) {
    if (v !== null && typeof v === "object") flatten(prefix + k + ".", v, rows);
    else rows.push([prefix + k, v]);
  }
}
function push(name, v) {
  series[name].push(v);
  if (series[name].length > keep) series[name].shift();
}
async function tick() {
  try {
    const r = await fetch(dataPath, { cache: "no-store" });
    const s = await r.json();
    push("rss", s.rss_bytes / 1048576);
    push("heap", s.heap.in_use_bytes / 1048576);
    push("threads", s.threads);
    draw("rss", series.rss); draw("heap", series.heap); draw("threads", series.threads);
    const rows = [];
    flatten("", s, rows);
    const t = document.getElementById("figures");
    t.replaceChildren(...rows.map(([k, v]) => {
      const tr = document.createElement("tr");
      const a = document.createElement("td"), b = document.createElement("td");
      a.textContent = k; b.textContent = String(v); b.className = "v";
      tr.append(a, b);
      return tr;
    }));
    document.getElementById("status").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById("status").textContent = "no answer: " + e;
  }
}
tick();
setInterval(tick, 1000);
</script>
</body>
</html>
)PAGE";
  const std::string marker = "@DATA@";
  // The marker appears once in the template, inside the script's dataPath string literal;
  // data_path is inserted exactly as given.
  page.replace(page.find(marker), marker.size(), data_path);
  return page;
}

}  // namespace orvix::restapi
