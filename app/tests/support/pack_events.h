// Records the "models://status" and "models://location" payloads a manager
// sends, from any thread, and waits for them with bounded loops.
#pragma once

#include "models/manager.h"

#include "eventually.h"
#include "json/read.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkostra::testing {

class PackEvents {
 public:
  ModelEventCallback status_callback() {
    return [this](std::string json) { add(statuses_, std::move(json)); };
  }
  ModelEventCallback location_callback() {
    return [this](std::string json) { add(locations_, std::move(json)); };
  }

  std::vector<nlohmann::json> statuses(const std::string& id = "") const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& s : statuses_)
      if (id.empty() || s["id"] == id) out.push_back(s);
    return out;
  }
  std::vector<nlohmann::json> locations() const {
    std::lock_guard lk(mu_);
    return locations_;
  }
  // The statuses of `id` that are not "downloading", in order.
  std::vector<nlohmann::json> finals(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& s : statuses(id))
      if (s["state"] != "downloading") out.push_back(s);
    return out;
  }
  // Waits until `id` has at least `n` statuses that are not "downloading".
  bool wait_finals(const std::string& id, std::size_t n = 1) const {
    return eventually([&] { return finals(id).size() >= n; });
  }
  void clear() {
    std::lock_guard lk(mu_);
    statuses_.clear();
    locations_.clear();
  }

 private:
  void add(std::vector<nlohmann::json>& to, std::string json) {
    auto v = nlohmann::json::parse(json);
    std::lock_guard lk(mu_);
    to.push_back(std::move(v));
  }
  mutable std::mutex mu_;
  std::vector<nlohmann::json> statuses_;
  std::vector<nlohmann::json> locations_;
};

}  // namespace larkostra::testing
