#pragma once
// A loopback proxy that answers CONNECT (see connect_proxy.py): it relays a tunnel, cuts
// it right after answering, or refuses with 407. Ended when the object goes.
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvan::test {

class PythonServer;

enum class ProxyMode { tunnel, cut, refuse };

class ConnectProxy {
 public:
  explicit ConnectProxy(ProxyMode mode);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", the value for HTTPS_PROXY.
  std::string address() const;
  // The request line of every request, in order of arrival ("CONNECT 127.0.0.1:PORT HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  TempDir folder_;
  std::unique_ptr<PythonServer> server_;
};

}  // namespace tolvan::test
