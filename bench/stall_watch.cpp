// stall_watch: tells whether the machine itself stops running programs for a while. One thread
// per processor, pinned to it and (when allowed) at real-time priority, sleeps 1 ms again and
// again and records every sleep that overran by more than a threshold; a further thread samples
// each processor's steal time (the time a virtual machine's host ran something else) every
// 10 ms. A real-time thread that oversleeps by far more than a timer's slack was not run by its
// processor: either the kernel held the processor (interrupts, a long non-preemptible section)
// or, when the processor's steal time grew by as much, the host took it away.
//
//   stall_watch [--seconds S] [--threshold-ms T]
//
// Prints one JSON object: per processor the number of sleeps, the overruns beyond T (default
// 1 ms) with their wall-clock start (Unix seconds), length and the steal time counted on that
// processor from 10 ms before to 10 ms after them. Linux only; an instrument, not product code.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t nanosOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Overrun {
  std::int64_t startMono = 0;
  std::int64_t startWall = 0;
  std::int64_t overNanos = 0;
};

struct StealSample {
  std::int64_t mono = 0;
  std::vector<std::int64_t> stealTicks;  // per processor, in USER_HZ ticks
};

// Each processor's steal time from /proc/stat, in ticks.
std::vector<std::int64_t> readSteal(int cpus) {
  std::vector<std::int64_t> steal(static_cast<std::size_t>(cpus), 0);
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream in(line.substr(3));
    int cpu = -1;
    std::int64_t v[8] = {};
    in >> cpu;
    for (auto& x : v) in >> x;
    if (cpu >= 0 && cpu < cpus) steal[static_cast<std::size_t>(cpu)] = v[7];
  }
  return steal;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  double thresholdMs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (name == "--threshold-ms") {
      thresholdMs = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: stall_watch [--seconds S] [--threshold-ms T]\n");
      return 2;
    }
  }
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const long hz = sysconf(_SC_CLK_TCK);
  const std::int64_t threshold = static_cast<std::int64_t>(thresholdMs * 1e6);
  const std::int64_t end = nanosOf(CLOCK_MONOTONIC) + static_cast<std::int64_t>(seconds * 1e9);

  std::vector<std::vector<Overrun>> overruns(static_cast<std::size_t>(cpus));
  std::vector<long> sleeps(static_cast<std::size_t>(cpus), 0);
  std::atomic<bool> realtime{true};
  std::vector<std::thread> watchers;
  for (int cpu = 0; cpu < cpus; ++cpu) {
    watchers.emplace_back([&, cpu] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      const sched_param param{50};
      if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) realtime = false;
      auto& mine = overruns[static_cast<std::size_t>(cpu)];
      mine.reserve(100000);
      for (;;) {
        const std::int64_t before = nanosOf(CLOCK_MONOTONIC);
        if (before >= end) break;
        const std::int64_t wall = nanosOf(CLOCK_REALTIME);
        const timespec ms{0, 1'000'000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ms, nullptr);
        const std::int64_t over = nanosOf(CLOCK_MONOTONIC) - before - 1'000'000;
        ++sleeps[static_cast<std::size_t>(cpu)];
        if (over > threshold && mine.size() < mine.capacity()) {
          mine.push_back({before, wall, over});
        }
      }
    });
  }
  std::vector<StealSample> steal;
  steal.reserve(static_cast<std::size_t>(seconds * 100) + 16);
  std::thread sampler([&] {
    const sched_param param{40};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    for (;;) {
      const std::int64_t now = nanosOf(CLOCK_MONOTONIC);
      steal.push_back({now, readSteal(cpus)});
      if (now >= end + 20'000'000) break;
      const timespec tenMs{0, 10'000'000};
      clock_nanosleep(CLOCK_MONOTONIC, 0, &tenMs, nullptr);
    }
  });
  for (auto& t : watchers) t.join();
  sampler.join();

  // Steal counted on `cpu` between the samples just before `from` and just after `to`.
  auto stealMs = [&](int cpu, std::int64_t from, std::int64_t to) {
    const StealSample* a = &steal.front();
    const StealSample* b = &steal.back();
    for (const auto& s : steal) {
      if (s.mono <= from) a = &s;
      if (s.mono >= to) {
        b = &s;
        break;
      }
    }
    const auto c = static_cast<std::size_t>(cpu);
    return static_cast<double>(b->stealTicks[c] - a->stealTicks[c]) * 1000.0 /
           static_cast<double>(hz);
  };

  std::printf("{\"seconds\": %g, \"threshold_ms\": %g, \"realtime\": %s, \"cpus\": [", seconds,
              thresholdMs, realtime ? "true" : "false");
  for (int cpu = 0; cpu < cpus; ++cpu) {
    const auto& mine = overruns[static_cast<std::size_t>(cpu)];
    double worst = 0;
    for (const auto& o : mine) worst = std::max(worst, static_cast<double>(o.overNanos) / 1e6);
    const auto c = static_cast<std::size_t>(cpu);
    std::printf(
        "%s\n {\"cpu\": %d, \"sleeps\": %ld, \"overruns\": %zu, \"worst_ms\": %.2f, "
        "\"steal_ms\": %.0f, \"list\": [",
        cpu ? "," : "", cpu, sleeps[c], mine.size(), worst,
        static_cast<double>(steal.back().stealTicks[c] - steal.front().stealTicks[c]) * 1000.0 /
            static_cast<double>(hz));
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const auto& o = mine[i];
      std::printf("%s[%.3f, %.2f, %.0f]", i ? ", " : "", static_cast<double>(o.startWall) / 1e9,
                  static_cast<double>(o.overNanos) / 1e6,
                  stealMs(cpu, o.startMono - 10'000'000,
                          o.startMono + 1'000'000 + o.overNanos + 10'000'000));
    }
    std::printf("]}");
  }
  std::printf("]}\n");
  return 0;
}
