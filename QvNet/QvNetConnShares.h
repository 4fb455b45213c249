#pragma once
// The open connections a listener accepted, grouped by who holds them: a connection whose owner
// named a holder (a signed-in member) belongs to that holder, any other to its peer address. A
// full listener, or a full address, makes room by closing the oldest connection of whoever holds
// the most there, so neither one member nor one address can shut the others out.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

class QvNetConnShares
{
public:
    void add(uint64_t id, const std::string& peer);
    void remove(uint64_t id); // an id it does not hold is ignored
    // The connection now belongs to the named holder (an empty name: to its address again).
    // Returns how many connections that holder has from then on; 0 for an unknown id.
    int hold(uint64_t id, const std::string& holder);

    int open() const { return static_cast<int>(m_conns.size()); }
    int openFrom(const std::string& peer) const;
    // The oldest connection of the holder with the most connections, among those of the peer
    // (null: among all); ties go to the holder whose oldest connection is older. 0 when empty.
    uint64_t displaceable(const std::string* peer) const;
    // The oldest connection of the holder of `id` other than `id`; 0 when it has no other.
    uint64_t oldestBeside(uint64_t id) const;

private:
    // Ids grow with the accepts: the first of a set is the oldest.
    using Ids = std::set<uint64_t>;
    struct Entry
    {
        std::string peer;
        std::string holder; // "" while held by its address
    };
    // A connection held by its address is keyed by that address, one held by name by the name,
    // each in a space of its own so that no name can pass for an address.
    static std::string keyOf(const Entry& entry);
    void link(uint64_t id, const Entry& entry);
    void unlink(uint64_t id, const Entry& entry);

    std::unordered_map<uint64_t, Entry> m_conns;
    std::map<std::string, Ids> m_byHolder;
    std::map<std::pair<std::string, std::string>, Ids> m_byPeerHolder; // (peer, holder key)
    std::unordered_map<std::string, int> m_byPeer;
};
