// The program entry: start-up migrations over state.json, the daemon
// warm-up, dispatch of the command word, and the exit status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace cli {

// One step of the migration chain: moves state.json's schema from `from` to `to`.
struct Migration {
  std::string name;
  std::function<support::Status()> run;
  uint32_t from = 0;
  uint32_t to = 0;
};

// The program's migration table, in order.
std::span<const Migration> migration_table();

// Walks the table from the stored schema version and saves the version
// reached when it moved. Never stops the command.
void run_migrations(std::span<const Migration> table);

// Connects to the daemon, starting it when nobody answers. Silent.
void warm_daemon();

bool is_migration_exempt(std::string_view command);
// Whether start-up skips the warm-up for these arguments (argv without the
// program path).
bool skips_warm_up(const std::vector<std::string>& args);

void print_version();
void print_usage();

// The whole life of one process after start-up: returns the exit status.
uint8_t run(const std::vector<std::string>& argv);
// Runs the handler of the command word with the arguments after it and
// prints its failure, if any: the one place a command's error is printed.
uint8_t dispatch(std::string_view command, const std::vector<std::string>& rest);

// What the process was given, as prepare_process found it before changing
// it: a command that runs another program in its place passes it on.
struct StartState {
  int parent = 0;                    // the parent process at start
  bool pipe_signal_ignored = false;  // SIGPIPE was ignored
  std::array<bool, 3> closed{};      // descriptors 0-2 that were closed
};
const StartState& start_state();

// Process start-up: descriptors 0-2 open, SIGPIPE ignored.
void prepare_process();

// A build of a large tree fills a heap of hundreds of megabytes in a few
// seconds, and each of its pages costs a fault (on a virtual machine, tens
// of microseconds each): in huge pages the same heap costs a few hundred.
// The C library takes that setting only at start, from GLIBC_TUNABLES.
// What that variable is to hold for these arguments (argv without the
// program path), given the size of the repository's git index (the count of
// its files; -1 when it has none), the variable's value (nullopt: unset)
// and the system's huge page mode (the text of
// /sys/kernel/mm/transparent_hugepage/enabled): nullopt when the process
// runs as it is (not a build, a small tree, huge pages off, or the setting
// already made, by the caller or by an earlier start).
std::optional<std::string> large_build_tunables(const std::vector<std::string>& args, int64_t git_index_bytes,
                                                const std::optional<std::string>& tunables,
                                                std::string_view huge_page_mode);
// Starts the program again in this process with those settings when they
// apply (before prepare_process: nothing of the process is changed yet);
// returns when they do not, or when the start failed.
void restart_large_build_on_huge_pages(int argc, char** argv);

}  // namespace cli
