#ifndef AGCMODETABLE_H
#define AGCMODETABLE_H

class El_Agc64f;

// The AGC speeds a client chooses from ("agc_mode" 1 to 4) and what each sets.
struct AgcModeTimes {
    unsigned int decay; // ms
    unsigned int hang;  // ms
    double attack;      // ms
};

// Times of a speed; null for 0 (off) and every value outside 1..4.
const AgcModeTimes* agcModeTimes(int mode);

// Configures the AGC for a mode as a client channel does: a speed switches the AGC on
// and sets decay, hang and attack in that order; off (and any other value) only
// switches it off, so the times of the last speed stay. Returns the enable flag.
bool applyAgcMode(El_Agc64f& agc, int mode);

#endif // AGCMODETABLE_H
