// A small app on 127.0.0.1 for the page checker's tests: a page with a
// broken image, a JSON answer, an HTML 404 page and an echo of request
// bodies.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarnwick::pagecheck {

class LocalApp {
 public:
  LocalApp() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><head><title>App</title><style>body{margin:0}</style></head><body>"
                      "<p>Cart</p><img src=\"/img/none.png\" width=\"50\" height=\"50\" alt=\"x\"></body></html>",
                      "text/html; charset=utf-8");
    });
    server_.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\":\"</body>\"}", "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got:" + req.body + ":" + req.get_header_value("Content-Type"), "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body>gone</body></html>", "text/html");
    });
    // What the app was asked for, path and query as they arrived.
    server_.Get("/seen.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.target, "text/plain");
    });
    server_.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen?after=hop"); });
    server_.set_keep_alive_timeout(1);  // a quick stop when the test ends
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalApp() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarnwick::pagecheck
