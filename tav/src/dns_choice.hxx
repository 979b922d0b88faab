// Which name server of a node list a process uses: the first of the list
// that can be reached. A link to a later one stands in while the earlier ones
// are away; they are tried again every kDnsProbePause, and the link moves to
// the first that answers (a server registers everything there again, a
// client asks its look-ups and watches there again, and the stand-in's link
// is closed, which withdraws the server's names from it). So the processes
// of one list that reach the first name server are back on it together
// within about a pause of its return, and each name is found wherever a
// client of the list asks.
#ifndef TAV_SRC_DNS_CHOICE_HXX
#define TAV_SRC_DNS_CHOICE_HXX

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "endpoint.hxx"
#include "stream.hxx"

namespace tav {

inline constexpr auto kDnsProbePause = std::chrono::seconds(1);

// The connected socket and the index of its node; no socket when none of
// the nodes tried answered.
using FirstConnected = std::function<void(std::unique_ptr<Stream>, std::size_t)>;

// Tries nodes[0], nodes[1], ... up to (not including) nodes[count] in turn,
// each with connectTo's time-out; done runs once, on the network thread.
void connectFirstOf(std::vector<Endpoint> nodes, std::size_t count, FirstConnected done);

}  // namespace tav

#endif
