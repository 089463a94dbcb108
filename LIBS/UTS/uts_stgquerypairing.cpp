// Pairing of query connections: a short list of waiting request connections, searched by address.
#include "uts_stgquerypairing.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

void suts_StgQueryPairing::AddRequest(int sock, uint32_t address, Clock::time_point deadline) {
  waiting.push_back(Waiting{sock, address, deadline});
}

int suts_StgQueryPairing::TakePartner(uint32_t address, std::vector<int>* closed) {
  for (size_t i = 0; i < waiting.size();) {
    if (waiting[i].address != address) {
      ++i;
      continue;
    }
    const int sock = waiting[i].sock;
    // The next entry slides into position i, so i stays put: with closed connections from this
    // address at 0 and 1, both are taken out at i = 0.
    waiting.erase(waiting.begin() + static_cast<long>(i));
    if (!suts_StgPeerHasClosed(sock)) return sock;
    closed->push_back(sock);
  }
  return -1;
}

void suts_StgQueryPairing::TakeExpired(Clock::time_point now, std::vector<Waiting>* expired) {
  auto past = [now](const Waiting& w) { return w.deadline <= now; };
  // Copied before the removal, since remove_if leaves unspecified values behind the new end. A
  // deadline equal to now counts as past.
  std::copy_if(waiting.begin(), waiting.end(), std::back_inserter(*expired), past);
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(), past), waiting.end());
}

void suts_StgQueryPairing::TakeAll(std::vector<Waiting>* all) {
  all->insert(all->end(), waiting.begin(), waiting.end());
  waiting.clear();
}

// Leaves *when untouched when it returns false.
bool suts_StgQueryPairing::NextDeadline(Clock::time_point* when) const {
  if (waiting.empty()) return false;
  *when = std::min_element(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
            return a.deadline < b.deadline;
          })->deadline;
  return true;
}

bool suts_StgPeerHasClosed(int sock) {
  char byte;
  ssize_t got;
  do {
    got = recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Unread bytes, such as a request sent early, count as open even if the peer has closed since.
  if (got > 0) return false;
  // Zero is the end of the stream; EAGAIN only means that an open connection is silent.
  return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}
