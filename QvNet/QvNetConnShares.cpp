/*
 * Records an entry for each connection id and derives from it the keys of two groupings, by holder
 * and by peer with holder, beside a plain count per peer. Since the keys come from the entry, an
 * id must be unlinked while its entry still names the old holder. Sets and counts that run empty
 * are erased. The queries only pick an id; it stays counted until it is removed.
 */
#include "QvNet/QvNetConnShares.h"

namespace {

// The oldest id of the largest set in [first, last); ties go to the older oldest.
template <typename It>
uint64_t oldestOfLargest(It first, It last)
{
    size_t most = 0;
    uint64_t oldest = 0;
    for (It it = first; it != last; ++it) {
        const auto& ids = it->second;
        if (ids.empty())
            continue;
        // With sets {5, 9} and {3, 12} the sizes tie at 2 and 3 is returned, being the older first
        // id.
        if (ids.size() > most || (ids.size() == most && *ids.begin() < oldest)) {
            most = ids.size();
            oldest = *ids.begin();
        }
    }
    return oldest;
}

} // namespace

std::string QvNetConnShares::keyOf(const Entry& entry)
{
    return entry.holder.empty() ? "addr " + entry.peer : "held " + entry.holder;
}

void QvNetConnShares::link(uint64_t id, const Entry& entry)
{
    const std::string key = keyOf(entry);
    m_byHolder[key].insert(id);
    m_byPeerHolder[{entry.peer, key}].insert(id);
}

void QvNetConnShares::unlink(uint64_t id, const Entry& entry)
{
    const std::string key = keyOf(entry);
    auto held = m_byHolder.find(key);
    if (held != m_byHolder.end() && held->second.erase(id) && held->second.empty())
        m_byHolder.erase(held);
    auto pair = m_byPeerHolder.find({entry.peer, key});
    if (pair != m_byPeerHolder.end() && pair->second.erase(id) && pair->second.empty())
        m_byPeerHolder.erase(pair);
}

void QvNetConnShares::add(uint64_t id, const std::string& peer)
{
    auto [it, added] = m_conns.try_emplace(id, Entry{peer, std::string()});
    // A repeated id keeps its first peer and holder and is not counted twice.
    if (!added)
        return;
    link(id, it->second);
    ++m_byPeer[peer];
}

void QvNetConnShares::remove(uint64_t id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    unlink(id, it->second);
    auto peer = m_byPeer.find(it->second.peer);
    if (peer != m_byPeer.end() && --peer->second <= 0)
        m_byPeer.erase(peer);
    m_conns.erase(it);
}

int QvNetConnShares::hold(uint64_t id, const std::string& holder)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return 0;
    if (it->second.holder != holder) {
        // Unlinking after the change would look under the new key and leave the id behind in the
        // old holder's set.
        unlink(id, it->second);
        it->second.holder = holder;
        link(id, it->second);
    }
    return static_cast<int>(m_byHolder[keyOf(it->second)].size());
}

int QvNetConnShares::openFrom(const std::string& peer) const
{
    auto it = m_byPeer.find(peer);
    return it == m_byPeer.end() ? 0 : it->second;
}

uint64_t QvNetConnShares::displaceable(const std::string* peer) const
{
    if (!peer)
        return oldestOfLargest(m_byHolder.begin(), m_byHolder.end());
    // The pairs of one peer are adjacent: the map orders by peer first.
    auto first = m_byPeerHolder.lower_bound({*peer, std::string()});
    auto last = first;
    while (last != m_byPeerHolder.end() && last->first.first == *peer)
        ++last;
    return oldestOfLargest(first, last);
}

uint64_t QvNetConnShares::oldestBeside(uint64_t id) const
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return 0;
    auto held = m_byHolder.find(keyOf(it->second));
    if (held == m_byHolder.end())
        return 0;
    // Ids ascend, so at most two are looked at: in {4, 7, 9}, id 4 yields 7 and id 9 yields 4.
    for (uint64_t other : held->second)
        if (other != id)
            return other;
    return 0;
}
