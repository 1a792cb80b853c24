/*
 * Joins the foundation, processing and channel groups' entries into one list, built once on the
 * first call and then shared.
 */
#include "proberegistry.h"

const std::vector<ProbeEntry>& probeRegistry()
{
    static const std::vector<ProbeEntry> all = [] {
        std::vector<ProbeEntry> list;
        for (auto group : {&foundationProbes, &processingProbes, &channelProbes})
            for (ProbeEntry& e : group())
                list.push_back(std::move(e));
        return list;
    }();
    return all;
}
