/*
 * Finds listening ports by matching the socket inodes a process holds against the listening TCP
 * table of its network. under() gathers the process and its descendants and runs portsOf on each,
 * with one table cache for the whole call, so a later call reads afresh.
 */
#include "VeskCore/core/listening_ports.h"

#include <map>
#include <set>

#include "VeskCore/core/platform/process_table.h"

namespace vesk::ListeningPorts {
namespace {

using Table = std::map<std::uint64_t, std::uint16_t>;

std::vector<int> portsOf(pid_t pid, const std::string& proc, std::map<std::string, Table>& tables) {
  std::vector<int> ports;
  auto inodes = platform::socketInodes(pid, proc);
  if (inodes.empty()) return ports;
  // Processes that share a network share its tables: read them once.
  std::string key = platform::networkIdentity(pid, proc).value_or("pid:" + std::to_string(pid));
  auto found = tables.find(key);
  if (found == tables.end()) found = tables.emplace(key, platform::listeningTCP(pid, proc)).first;
  for (auto inode : inodes) {
    auto entry = found->second.find(inode);
    if (entry != found->second.end() && entry->second != 0) ports.push_back(entry->second);
  }
  return ports;
}

}  // namespace

std::vector<pid_t> descendants(pid_t pid, const std::string& proc) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : platform::processTable(proc)) children[entry.parent].push_back(entry.pid);
  std::vector<pid_t> answer;
  auto first = children.find(pid);
  std::vector<pid_t> stack = first == children.end() ? std::vector<pid_t>() : first->second;
  while (!stack.empty()) {
    pid_t next = stack.back();
    stack.pop_back();
    // The cap bounds the result and also ends the walk should the parent links form a loop.
    if (answer.size() >= kMaxDescendants) break;
    answer.push_back(next);
    auto more = children.find(next);
    if (more != children.end()) stack.insert(stack.end(), more->second.begin(), more->second.end());
  }
  return answer;
}

std::vector<int> listening(pid_t pid, const std::string& proc) {
  std::map<std::string, Table> tables;
  return portsOf(pid, proc, tables);
}

std::vector<int> under(pid_t pid, const std::string& proc) {
  std::map<std::string, Table> tables;
  // The set drops ports that several processes hold, as with an inherited socket, and puts them in
  // ascending order.
  std::set<int> ports;
  std::vector<pid_t> all{pid};
  for (pid_t child : descendants(pid, proc)) all.push_back(child);
  for (pid_t each : all) {
    for (int port : portsOf(each, proc, tables)) ports.insert(port);
  }
  return {ports.begin(), ports.end()};
}

}  // namespace vesk::ListeningPorts
