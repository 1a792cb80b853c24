/*
 * Maps a client's AGC mode to fixed times and applies them. Mode 3, for example, picks Speeds[2]:
 * decay 200, hang 200, attack 2.0.
 */
#include "agcmodetable.h"

#include "el_agc64f.h"

namespace {

const AgcModeTimes Speeds[] = {
    {800, 800, 2.0}, // slow
    {400, 400, 2.0}, // medium
    {200, 200, 2.0}, // fast
    {100, 100, 2.0}, // very fast
};

} // namespace

const AgcModeTimes* agcModeTimes(int mode)
{
    // Index mode - 1 is only taken after the 1..4 range check, so 0, negatives and 5 and above
    // never index the table.
    return mode >= 1 && mode <= 4 ? &Speeds[mode - 1] : nullptr;
}

bool applyAgcMode(El_Agc64f& agc, int mode)
{
    const AgcModeTimes* times = agcModeTimes(mode);
    if (!times) {
        agc.setEnable(false);
        return false;
    }
    agc.setEnable(true);
    agc.setDecay(times->decay);
    agc.setHangTime(times->hang);
    agc.setAttack(times->attack);
    return true;
}
