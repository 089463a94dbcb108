// The ship link: the stager's two connections to the ship host, made once at start-up, before anything
// is written to the recovery directory, so that a ship host that cannot be reached stops the start
// with nothing to clean up. The shipper takes the connections over.
#pragma once

#include <stdint.h>

class suts_StgShipLink {
 public:
  suts_StgShipLink() = default;
  // Closes the connections the link still holds.
  ~suts_StgShipLink();
  suts_StgShipLink(const suts_StgShipLink&) = delete;
  suts_StgShipLink& operator=(const suts_StgShipLink&) = delete;

  // Looks up host, then connects a socket (TCP_NODELAY) to port1 and one to port2 (host order). A
  // failure is reported with "Socket open failed:: REASON", "ERROR: Hostname lookup for HOST failed! "
  // or "ERROR TCPClient connection failed! : REASON", and leaves nothing open; FailedPort and Error then say
  // what failed.
  // Requires: the link holds no connection.
  [[nodiscard]] bool Connect(const char* host, uint16_t port1, uint16_t port2);
  // Hands both connections to the caller, which closes them; the link holds none afterwards.
  void Release(int& sock1, int& sock2);

  // The connections the link holds (it still owns them): every message goes to the first, the second
  // is connected, never written or read; -1 when not connected.
  int Sock1() const { return sock1; }
  int Sock2() const { return sock2; }
  // After a failed Connect: the port being connected (host order) and the errno of the failure; both 0
  // when the host lookup failed.
  uint16_t FailedPort() const { return failedPort; }
  int Error() const { return error; }

 private:
  void CloseBoth();

  // Main thread only.
  int sock1 = -1;
  int sock2 = -1;
  uint16_t failedPort = 0;
  int error = 0;
};
