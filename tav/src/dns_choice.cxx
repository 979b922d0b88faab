/*
 * Tries the endpoints of a list one after another, in order, until one connects: a failed
 * attempt's callback starts the next.
 */
#include "dns_choice.hxx"

#include <algorithm>
#include <string>
#include <utility>

#include "conn.hxx"

namespace tav {

namespace {

using Nodes = std::shared_ptr<const std::vector<Endpoint>>;

void tryFrom(Nodes nodes, std::size_t index, std::size_t count, FirstConnected done) {
  if (index >= count) {
    // With a count of 0 this runs inside connectFirstOf, before it returns.
    done(nullptr, count);
    return;
  }
  const Endpoint& node = (*nodes)[index];
  // Each attempt has its own 3 s time-out, so three dead nodes can take 9 s.
  connectTo(node.host, node.port,
            [nodes, index, count, done = std::move(done)](std::unique_ptr<Stream> socket,
                                                          const std::string&) mutable {
              if (socket)
                done(std::move(socket), index);
              else
                tryFrom(std::move(nodes), index + 1, count, std::move(done));
            });
}

}  // namespace

void connectFirstOf(std::vector<Endpoint> nodes, std::size_t count, FirstConnected done) {
  // Asked for 5 of 3 nodes, it tries 0 to 2 and reports failure with index 3.
  count = std::min(count, nodes.size());
  tryFrom(std::make_shared<const std::vector<Endpoint>>(std::move(nodes)), 0, count,
          std::move(done));
}

}  // namespace tav
