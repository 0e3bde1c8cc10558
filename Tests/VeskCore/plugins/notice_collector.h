// Collects the damaged-file notices of a test. The listener is process-wide,
// so the collector lives as long as the program; each test clears it.
#pragma once

#include <mutex>
#include <vector>

#include "VeskCore/plugins/plugin_damaged_files.h"

namespace vesk::test {

class NoticeCollector {
 public:
  static NoticeCollector& shared() {
    static NoticeCollector* collector = new NoticeCollector;
    return *collector;
  }
  // Installs the listener and forgets what came before.
  void listen() {
    PluginDamagedFiles::listen([this](const PluginDamagedFiles::Notice& notice) {
      std::lock_guard<std::mutex> guard(lock_);
      notices_.push_back(notice);
    });
    std::lock_guard<std::mutex> guard(lock_);
    notices_.clear();
  }
  std::vector<PluginDamagedFiles::Notice> notices() {
    std::lock_guard<std::mutex> guard(lock_);
    return notices_;
  }

 private:
  std::mutex lock_;
  std::vector<PluginDamagedFiles::Notice> notices_;
};

}  // namespace vesk::test
