/*
 * Defines libopus's create, init and encoder ctl functions in the test program itself, so the
 * codec code's calls land here before they reach the library. Each wrapper checks the
 * FaultInjection flags and either returns an error at once or forwards to the library's own
 * function, found through dlsym with RTLD_NEXT. The init wrappers count their calls, and the
 * encoder ctl wrapper records every bitrate request under a mutex. reset clears all of this state.
 */
#include "faultinjection.h"

#include <QMutex>

#include <opus.h>

#include <cstdarg>
#include <dlfcn.h>

std::atomic<bool> FaultInjection::failEncoderCreate{false};
std::atomic<bool> FaultInjection::failDecoderCreate{false};
std::atomic<bool> FaultInjection::failEncoderInit{false};
std::atomic<bool> FaultInjection::failDecoderInit{false};
std::atomic<bool> FaultInjection::failSetBitrate{false};
std::atomic<int> FaultInjection::encoderInits{0};
std::atomic<int> FaultInjection::decoderInits{0};

namespace {

// Guards g_bitrates, which is appended to from whichever thread calls the encoder ctl.
QMutex g_bitrateLock;
QList<int> g_bitrates;

template <typename F>
F next(const char* name)
{
    // RTLD_NEXT finds the next definition after this program's own, which is libopus's; a missing
    // symbol gives null.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

QList<int> FaultInjection::bitrates()
{
    QMutexLocker lock(&g_bitrateLock);
    return g_bitrates;
}

void FaultInjection::reset()
{
    failEncoderCreate = failDecoderCreate = failEncoderInit = failDecoderInit = failSetBitrate = false;
    encoderInits = decoderInits = 0;
    QMutexLocker lock(&g_bitrateLock);
    g_bitrates.clear();
}

extern "C" {

OpusEncoder* opus_encoder_create(opus_int32 fs, int channels, int application, int* error)
{
    // The fault returns OPUS_ALLOC_FAIL without calling the library, so no encoder is ever
    // created.
    if (FaultInjection::failEncoderCreate) {
        if (error)
            *error = OPUS_ALLOC_FAIL;
        return nullptr;
    }
    // Resolved once, on the first call that is not failed.
    static auto real = next<OpusEncoder* (*)(opus_int32, int, int, int*)>("opus_encoder_create");
    return real(fs, channels, application, error);
}

OpusDecoder* opus_decoder_create(opus_int32 fs, int channels, int* error)
{
    if (FaultInjection::failDecoderCreate) {
        if (error)
            *error = OPUS_ALLOC_FAIL;
        return nullptr;
    }
    static auto real = next<OpusDecoder* (*)(opus_int32, int, int*)>("opus_decoder_create");
    return real(fs, channels, error);
}

int opus_encoder_init(OpusEncoder* st, opus_int32 fs, int channels, int application)
{
    // Counted before the fault check, so a failed init still shows in encoderInits.
    ++FaultInjection::encoderInits;
    if (FaultInjection::failEncoderInit)
        return OPUS_INTERNAL_ERROR;
    static auto real = next<int (*)(OpusEncoder*, opus_int32, int, int)>("opus_encoder_init");
    return real(st, fs, channels, application);
}

int opus_decoder_init(OpusDecoder* st, opus_int32 fs, int channels)
{
    ++FaultInjection::decoderInits;
    if (FaultInjection::failDecoderInit)
        return OPUS_INTERNAL_ERROR;
    static auto real = next<int (*)(OpusDecoder*, opus_int32, int)>("opus_decoder_init");
    return real(st, fs, channels);
}

// libopus's requests follow one pattern: OPUS_RESET_STATE has no argument, even
// request numbers set a 32-bit value, odd ones read into a pointer.
int opus_encoder_ctl(OpusEncoder* st, int request, ...)
{
    static auto real = next<int (*)(OpusEncoder*, int, ...)>("opus_encoder_ctl");
    va_list ap;
    va_start(ap, request);
    int result;
    // The argument is read with the type that each request takes; a reset request passes none, so
    // nothing is read for it.
    if (request == OPUS_RESET_STATE) {
        result = real(st, request);
    } else if (request % 2 == 0) {
        const opus_int32 value = va_arg(ap, opus_int32);
        if (request == OPUS_SET_BITRATE_REQUEST) {
            {
                QMutexLocker lock(&g_bitrateLock);
                // The value is recorded even when the armed fault then fails the call.
                g_bitrates.append(value);
            }
            if (FaultInjection::failSetBitrate) {
                va_end(ap);
                return OPUS_BAD_ARG;
            }
        }
        result = real(st, request, value);
    } else {
        // Read requests pass their pointer through unchanged.
        void* pointer = va_arg(ap, void*);
        result = real(st, request, pointer);
    }
    va_end(ap);
    return result;
}

} // extern "C"
