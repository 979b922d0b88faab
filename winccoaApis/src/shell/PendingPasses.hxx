#pragma once
// The pass structure of the periodic step's pending work, apart from what
// each node asks for, so that the budget rules stand on their own.

#include <functional>

#include "platform/Tav.hxx"

class PendingNode;

// Does the work of one node; adds its cost to work and returns true when it
// did anything.
using PendingVisit = std::function<bool(PendingNode& node, int& work)>;

// Visits the nodes of `pending` in list order, unlinking and destroying each
// once visited (under the Tav lock), and stops as soon as work reaches
// budget. A pass that did something is followed by another while nodes are
// left (nodes added meanwhile); an idle pass ends the turn. Returns the work
// spent. Main thread; nodes may be appended from other threads under the
// lock meanwhile.
int runPendingPasses(DLList& pending, int budget, const PendingVisit& visit);
