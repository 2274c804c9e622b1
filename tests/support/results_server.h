// SPDX-License-Identifier: MIT
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plumet::testing {

// An HTTP server on 127.0.0.1 that records every upload it receives at
// /api/results and answers 200.
class ResultsServer {
 public:
  ResultsServer() {
    svr_.Post("/api/results", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads while a test may be calling Bodies, so both take
      // the lock.
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    // Binding before the thread starts settles port_ once, so URL reads it without a lock.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ResultsServer() {
    // Stopping makes listen_after_bind return, so the join can finish; destroying a joinable
    // std::thread would terminate the process.
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/results"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

}  // namespace plumet::testing
