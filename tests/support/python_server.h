#pragma once
// A Python test server from tests/support that prints its port on the first line of its
// output once it listens; killed when the object goes.
#include <string>
#include <vector>

namespace tolvan::test {

class PythonServer {
 public:
  // Runs python3 tests/support/<script> with the arguments and waits for the port line.
  // what names the server in the error thrown when it does not start.
  PythonServer(const std::string& script, const std::vector<std::string>& arguments, const std::string& what);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace tolvan::test
