#pragma once
// The periodic step's pending work, apart from the manager object so that
// its rules stand on their own: the passes with their budget, the work one
// node asks for, and the immediate send of ready client commands after a
// hotlink message.
//
// Thread contract: main thread. Nodes may be appended from other threads
// under the Tav lock meanwhile; every list access here takes the lock.

#include <functional>

#include "items/TavObject.hxx"
#include "platform/Tav.hxx"

class PendingNode;

// Does the work of one node; adds its cost to work and returns true when it
// did anything.
using PendingVisit = std::function<bool(PendingNode& node, int& work)>;

// Visits the nodes of `pending` in list order, unlinking and destroying each
// once visited, and stops as soon as work reaches budget. A pass that did
// something is followed by another while nodes are left (nodes added
// meanwhile); an idle pass ends the turn. Returns the work spent.
int runPendingPasses(DLList& pending, int budget, const PendingVisit& visit);

// The work of one node, which its item does (TavObject::runPendingWork):
// the format lookup when the item waits for one (1 unit), then by action
// the publish (action 1 with values pending) or the quality write (action 2
// with attributes pending), each costing the item's element count. True
// when anything was done.
bool doNodeWork(PendingNode& node, int& work, const FormatLookup& lookup);

// Sends at once every item that can send its pending values now (a client
// command whose format is known), removing its node; other nodes stay. Called at the end of
// a hotlink message, with the Tav lock held.
void sendReadyCommands(DLList& pending);

// Unlinks and frees every node of the list that points at item (called
// before the item is destroyed, so no later pass touches it). Takes the Tav
// lock.
void purgePendingNodes(DLList& pending, const TavObject* item);
