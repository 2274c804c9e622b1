// SPDX-License-Identifier: MIT
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "server/options.h"
#include "server/points.h"
#include "server/service.h"
#include "server/store.h"

// The inside of ResultsServer, shared by its three files: service.cpp (the
// answers every handler gives, routes, serving and retention),
// service_access.cpp (who may read and upload, the sign-in and the upload)
// and service_views.cpp (the pages and the JSON API).
namespace plumet::server {

// True when `a` and `b` are equal, compared in time that does not depend on
// where they differ.
bool SameSecret(std::string_view a, std::string_view b);

struct ResultsServer::Impl {
  Store& store;
  ServerOptions opts;
  Logger& log;
  httplib::Server http;
  std::string host;
  int port = 0;
  std::string cookieValue;  // what the read cookie holds: a hash of the read token

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::thread pruner;

  Impl(Store& s, const ServerOptions& o, Logger& l);

  // Answers (service.cpp).
  // The answer for a store failure: 503 while the database cannot be reached.
  void storeFailed(httplib::Response& res, const Error& e);
  void text(httplib::Response& res, int status, const std::string& body);
  void html(httplib::Response& res, std::string body);
  void json(httplib::Response& res, std::string body);
  // The project named in the path, or an answer already given.
  std::optional<ProjectRow> project(const std::string& name, httplib::Response& res);
  void routes();
  void pruneLoop();

  // Access (service_access.cpp).
  bool mayRead(const httplib::Request& req);
  // False after answering: a redirect to the sign-in page, or 401 for the API.
  bool guardRead(const httplib::Request& req, httplib::Response& res, bool page);
  void loginPage(const httplib::Request& req, httplib::Response& res);
  void login(const httplib::Request& req, httplib::Response& res);
  std::string baseURL(const httplib::Request& req);
  void upload(const httplib::Request& req, httplib::Response& res);

  // Pages and the JSON API (service_views.cpp); `page`: HTML, else JSON.
  // The branch and kind the query asks for; nullopt after answering (a kind
  // it does not know, or a store failure). `preferLive`: without a kind
  // asked for, live runs when the branch has any.
  std::optional<RunFilter> filter(const httplib::Request& req, httplib::Response& res,
                                  int64_t projectId, bool preferLive);
  void projectView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                   bool page);
  void runView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p, bool page);
  void testView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                bool page);
  void packageView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                   bool page);
  void findTest(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                bool page);
  void flakyView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                 bool page);
  void slowView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                bool page);
  void compareView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                   bool page);
  void timesView(const httplib::Request& req, httplib::Response& res, const ProjectRow& p,
                 bool page);
};

}  // namespace plumet::server
