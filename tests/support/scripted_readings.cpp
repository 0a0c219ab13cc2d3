// Scripted readings for end-to-end tests of the real front end. The file
// named by QUORVEL_SCRIPT holds one reading per line, taken in order per
// component; the last line of a component repeats once the others are used:
//
//   cpu 89.96                      busy share of the next measurement
//   memory 72.4                    percent
//   network 1 2 3 4 0 0 5 0        the eight counters, in NetworkCounters order
//   disk fail /proc/x: reason      the reading fails with that reason
//   disk interrupt                 the reading raises SIGINT, then returns zeros
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "checks/readings.h"

namespace quorvel {

namespace {

struct Step {
  std::string kind;  // "value", "fail" or "interrupt"
  std::string rest;  // the numbers, or the failure's reason
};

std::map<std::string, std::deque<Step>> load_script() {
  std::map<std::string, std::deque<Step>> steps;
  const char* path = std::getenv("QUORVEL_SCRIPT");
  std::ifstream file(path != nullptr ? path : "");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string component, word;
    words >> component >> word;
    if (component.empty()) continue;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (word == "fail" || word == "interrupt") {
      steps[component].push_back({word, rest});
    } else {
      steps[component].push_back({"value", word + " " + rest});
    }
  }
  return steps;
}

std::optional<Step> next_step(const std::string& component) {
  static std::map<std::string, std::deque<Step>> script = load_script();
  std::deque<Step>& steps = script[component];
  if (steps.empty()) return std::nullopt;
  Step step = steps.front();
  if (steps.size() > 1) steps.pop_front();
  if (step.kind == "interrupt") std::raise(SIGINT);
  return step;
}

template <class T, class Make>
Result<T> scripted(const std::string& component, Make make) {
  const std::optional<Step> step = next_step(component);
  if (!step) return Failure{"script: no " + component + " readings"};
  if (step->kind == "fail") return Failure{step->rest};
  if (step->kind == "interrupt") return T{};  // the run must drop it unrated
  return make(step->rest);
}

UsageReading usage_from(const std::string& text) {
  return UsageReading{round_to_tenth(std::stold(text))};
}

}  // namespace

// A measurement takes two samples; the first takes the script's next step,
// the second advances the counters by 10000 ticks with the scripted share busy.
Result<CpuTimes> read_cpu_times() {
  static CpuTimes times;
  static std::optional<long double> pending_share;
  if (pending_share) {
    const auto busy = static_cast<std::uint64_t>(std::llround(*pending_share * 100.0L));
    times.user += busy;
    times.idle += 10000 - busy;
    pending_share.reset();
    return times;
  }
  return scripted<CpuTimes>("cpu", [](const std::string& text) {
    pending_share = std::stold(text);
    return times;
  });
}

double cpu_usage_between(const CpuTimes& earlier, const CpuTimes& later) {
  return cpu_usage_figure(earlier, later);
}

Result<UsageReading> memory_usage() { return scripted<UsageReading>("memory", usage_from); }

Result<UsageReading> disk_usage() { return scripted<UsageReading>("disk", usage_from); }

Result<NetworkCounters> network_usage() {
  return scripted<NetworkCounters>("network", [](const std::string& text) {
    NetworkCounters counters;
    std::istringstream numbers(text);
    numbers >> counters.bytes_sent >> counters.bytes_recv >> counters.packets_sent >>
        counters.packets_recv >> counters.errin >> counters.errout >> counters.dropin >>
        counters.dropout;
    return counters;
  });
}

}  // namespace quorvel
