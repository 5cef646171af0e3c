#include "decode_ahead.h"

#include "decode/fileio.h"
#include "level.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace engine {

namespace {

// Cores this process may run on: its affinity, not the machine's size (a
// process pinned to two cores gains nothing from eight workers).
int processCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#elif defined(_WIN32)
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Called on a worker itself. The sound comes first: the mixing thread runs
// at normal priority where no real-time scheduling is granted, so workers go
// below it, where an unprivileged thread may: on Linux a higher nice value of
// this thread alone (and the batch policy, which spares the others its
// wake-up preemption), on Windows below normal. A refusal leaves it as is.
void lowerThisThreadsPriority() {
#if defined(__linux__)
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        setpriority(PRIO_PROCESS, tid, std::min(nice + 10, 19));
#elif defined(_WIN32)
    // MinGW's std::thread handle is a winpthreads id, not a Windows handle.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
}

}  // namespace

std::uint64_t DecodeAhead::chunkReadings(std::uint64_t readings, std::uint64_t threads) {
    const std::uint64_t perFile = std::max(kChunksPerFile, kChunksPerThread * threads);
    return std::max({kMinChunkReadings, std::min(kCheapChunkReadings, readings / kChunksPerShortFile),
                     (readings + perFile - 1) / perFile});
}

int DecodeAhead::workersFor(std::uint64_t readings, int freeCores) {
    if (readings < kMinReadings || freeCores < 2)
        return 0;
    // One core is the reader's. A worker beyond half the chunks would make
    // one chunk or none and then wait: its open and entries cost more than
    // it saves (a 5-minute file gets 7 workers, an hour 15).
    const std::uint64_t chunks = std::min(readings, kMaxReadings) / chunkReadings(readings, 1);
    const auto byLength = static_cast<int>(std::clamp<std::uint64_t>(chunks / 2, 1, kMaxWorkers));
    return std::min({freeCores - 1, kMaxWorkers, byLength});
}

std::unique_ptr<DecodeAhead> DecodeAhead::start(Opener open, AudioFormat format, std::uint64_t lengthFrames,
                                                std::size_t levelFrames) {
    if (levelFrames == 0)
        return nullptr;
    const std::uint64_t readings = (lengthFrames + levelFrames - 1) / levelFrames;
    int freeCores = processCores();
#ifdef QUAVERN_ENGINE_TESTING
    if (const int forTests = s_freeCores.load(std::memory_order_relaxed); forTests > 0)
        freeCores = forTests;
#endif
    const int workers = workersFor(readings, freeCores);
    if (workers == 0)
        return nullptr;
    std::unique_ptr<DecodeAhead> ahead(new DecodeAhead(std::move(open), format, lengthFrames, levelFrames));
    // The reader makes the first chunk's worth at least; the rest is cut in
    // chunks, the last one taking the remainder.
    const std::uint64_t chunk = chunkReadings(readings, static_cast<std::uint64_t>(workers) + 1);
    const std::uint64_t first = std::max(chunk, readings - std::min(readings, kMaxReadings));
    const std::uint64_t count = std::max<std::uint64_t>(1, (readings - first) / chunk);
    ahead->m_firstReading = first;
    ahead->m_chunkReadings = chunk;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto c = std::make_unique<Chunk>();
        c->first = first + i * chunk;
        c->end = i + 1 == count ? readings : c->first + chunk;
        ahead->m_chunks.push_back(std::move(c));
    }
    ahead->m_levels.resize(readings - first);
    ahead->m_liveWorkers.store(workers, std::memory_order_relaxed);
    for (int i = 0; i < workers; ++i) {
        try {
            ahead->m_threads.emplace_back([raw = ahead.get()] { raw->run(); });
        } catch (const std::system_error&) {
            // Fewer workers than asked: the ones that run share the chunks.
            ahead->m_liveWorkers.fetch_sub(workers - i, std::memory_order_acq_rel);
            ahead->publish();
            break;
        }
    }
    if (ahead->m_threads.empty())
        return nullptr;
    return ahead;
}

DecodeAhead::DecodeAhead(Opener open, AudioFormat format, std::uint64_t lengthFrames, std::size_t levelFrames)
    : m_open(std::move(open)), m_format(format), m_lengthFrames(lengthFrames), m_levelFrames(levelFrames) {}

DecodeAhead::~DecodeAhead() {
    stop();
    wait();
}

void DecodeAhead::wait() {
    for (std::thread& t : m_threads)
        if (t.joinable())
            t.join();
}

void DecodeAhead::stop() { m_stop.store(true, std::memory_order_release); }

std::uint64_t DecodeAhead::hashReading(const std::int16_t* samples, std::size_t sampleCount) {
    // Four samples a step, each step mixed by a multiply and a shift: a
    // difference of one bit anywhere changes the result.
    std::uint64_t h = 0x243F6A8885A308D3ull ^ sampleCount;
    std::size_t i = 0;
    for (; i + 4 <= sampleCount; i += 4) {
        std::uint64_t word;
        std::memcpy(&word, samples + i, sizeof word);
        h = (h ^ word) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    for (; i < sampleCount; ++i) {
        h = (h ^ static_cast<std::uint16_t>(samples[i])) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h;
}

bool DecodeAhead::isCheckReading(std::uint64_t reading) const {
    const std::uint64_t next = reading + kCheckReadings;
    if (next < m_firstReading)
        return false;
    const std::uint64_t chunk = (next - m_firstReading) / m_chunkReadings;
    return chunk < m_chunks.size() && reading < m_chunks[static_cast<std::size_t>(chunk)]->first;
}

void DecodeAhead::publish() {
    // Sequentially consistent with the waiter's count: either this sees the
    // waiter, or the waiter sees the new count before it sleeps.
    m_events.fetch_add(1, std::memory_order_seq_cst);
    if (m_waiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard lock(m_wakeMutex);
        m_wake.notify_all();
    }
}

void DecodeAhead::publishProgress(int chunk) {
    // Workers make readings far faster than a reader needs waking: only the
    // reader waiting for this very chunk is woken by its progress.
    m_events.fetch_add(1, std::memory_order_seq_cst);
    if (m_waiters.load(std::memory_order_seq_cst) > 0 && m_awaited.load(std::memory_order_seq_cst) == chunk) {
        std::lock_guard lock(m_wakeMutex);
        m_wake.notify_all();
    }
}

void DecodeAhead::awaitEvent(std::uint32_t seen, int chunk) {
    // Set before the count: a worker that sees the reader waiting sees this.
    m_awaited.store(chunk, std::memory_order_seq_cst);
    m_waiters.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(m_wakeMutex);
        m_wake.wait(lock, [&] { return m_events.load(std::memory_order_seq_cst) != seen; });
    }
    m_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

void DecodeAhead::run() {
    lowerThisThreadsPriority();
    // A stop ends the file reads of this worker's decoder at once, even
    // inside its open or a seek.
    const CancelReadsWhen cancel(&m_stop);
    std::unique_ptr<Decoder> decoder;
#ifdef QUAVERN_ENGINE_TESTING
    if (const auto hook = s_beforeOpen.load(std::memory_order_acquire))
        hook();
#endif
    try {
        decoder = m_open();
    } catch (...) {
        decoder = nullptr;
    }
    // The same file, or nothing: a file changed since the channel opened it
    // would not give the channel's readings.
    if (decoder && decoder->format().rate == m_format.rate && decoder->format().channels == m_format.channels &&
        decoder->lengthFrames() == m_lengthFrames) {
        const std::uint64_t warmReadings =
            std::min<std::uint64_t>(kWarmReadings, (decoder->entryWarmUpFrames() + m_levelFrames - 1) / m_levelFrames);
        std::vector<std::int16_t> buffer(m_levelFrames * static_cast<std::size_t>(m_format.channels));
        // The chunk after the one just made, taken before its last reading
        // was published; made on from there, with no seek, when `onward`.
        int next = -1;
        bool onward = false;
        while (!m_stop.load(std::memory_order_acquire)) {
            const int index = next >= 0 ? next : claimAnyChunk();
            next = -1;
            if (index < 0)
                break;
            Chunk& chunk = *m_chunks[static_cast<std::size_t>(index)];
            // Begun (by the claim) first, then the reader's position: a reader
            // that found the chunk still waiting at its start is seen here,
            // and the chunk is left to it.
            publish();
            const bool reachedByReader =
                m_readerAt.load(std::memory_order_seq_cst) + kWarmReadings + kCheckReadings >= chunk.first;
            if (reachedByReader)
                chunk.state.store(ChunkState::Skipped, std::memory_order_release);
            chunk.decided.store(true, std::memory_order_release);
            publish();
            if (reachedByReader) {
                chunk.over.store(true, std::memory_order_release);
                onward = false;
                continue;
            }
            const bool made = makeChunk(*decoder, warmReadings, index, onward, buffer, &next);
            if (!made)
                chunk.failed.store(true, std::memory_order_release);
            chunk.over.store(true, std::memory_order_release);
            publish();
            // A read that failed here may fail again for the next chunk, or
            // not: the reader checks every one anyway.
            onward = made && next >= 0;
        }
        if (next >= 0) {
            // Taken, then stopped: nobody makes it.
            Chunk& chunk = *m_chunks[static_cast<std::size_t>(next)];
            chunk.failed.store(true, std::memory_order_release);
            chunk.over.store(true, std::memory_order_release);
            publish();
        }
    }
    // Last: a reader that sees no worker left has seen all they published.
    m_liveWorkers.fetch_sub(1, std::memory_order_acq_rel);
    publish();
}

bool DecodeAhead::tryClaim(int chunk) {
    ChunkState waiting = ChunkState::Waiting;
    return m_chunks[static_cast<std::size_t>(chunk)]->state.compare_exchange_strong(waiting, ChunkState::Begun,
                                                                                    std::memory_order_seq_cst);
}

int DecodeAhead::claimAnyChunk() {
    const int count = static_cast<int>(m_chunks.size());
    for (;;) {
        // Chunks the reader has reached are its own; a worker taking one would
        // leave it to the reader anyway, after a look.
        const std::uint64_t reach = m_readerAt.load(std::memory_order_seq_cst) + kWarmReadings + kCheckReadings;
        const auto free = [&](int i) {
            const Chunk& c = *m_chunks[static_cast<std::size_t>(i)];
            return c.first > reach && c.state.load(std::memory_order_seq_cst) == ChunkState::Waiting;
        };
        // The longest run of chunks nobody has taken.
        int start = -1;
        int length = 0;
        for (int a = 0; a < count;) {
            if (!free(a)) {
                ++a;
                continue;
            }
            int b = a + 1;
            while (b < count && free(b))
                ++b;
            if (b - a > length) {
                start = a;
                length = b - a;
            }
            a = b;
        }
        if (length == 0)
            return -1;
        // Someone works towards the run from before it (the reader, or the
        // worker of the chunk before, which goes on into it): this one takes
        // its second half, so that the two have as far to go. Nobody does:
        // its start, so that no chunk is left between.
        const Chunk* before = start > 0 ? m_chunks[static_cast<std::size_t>(start - 1)].get() : nullptr;
        const bool approached = !before || before->first <= reach || !before->over.load(std::memory_order_acquire);
        const int pick = approached ? start + length / 2 : start;
        if (tryClaim(pick))
            return pick;
    }
}

bool DecodeAhead::makeChunk(Decoder& decoder, std::uint64_t warmReadings, int index, bool onward,
                            std::vector<std::int16_t>& buffer, int* next) {
    Chunk& chunk = *m_chunks[static_cast<std::size_t>(index)];
    const std::uint64_t firstCheck = chunk.first - kCheckReadings;
    const std::uint64_t firstTail = chunk.end - std::min<std::uint64_t>(kCheckReadings, chunk.end - chunk.first);
    // Going on from the chunk before, the decoder is at this one's start and
    // the entry is that chunk's tail, decoded just now by the same decoder.
    const std::uint64_t firstWarm = onward ? chunk.first : firstCheck - warmReadings;
    if (onward) {
        const Chunk& before = *m_chunks[static_cast<std::size_t>(index - 1)];
        std::copy(before.tailHashes, before.tailHashes + kCheckReadings, chunk.entryHashes);
        chunk.entryMade.store(true, std::memory_order_release);
        publish();
    } else if (!decoder.seek(firstWarm * m_levelFrames) || !decoder.entersMidStreamExactly()) {
        return false;
    }
    const auto channels = static_cast<std::size_t>(m_format.channels);
    for (std::uint64_t r = firstWarm; r < chunk.end; ++r) {
        if (m_stop.load(std::memory_order_acquire))
            return false;
        std::size_t got = 0;
        while (got < m_levelFrames) {
            const std::size_t n = decoder.read(buffer.data() + got * channels, m_levelFrames - got);
            if (n == 0)
                break;
            got += n;
        }
        const bool ended = got < m_levelFrames;
        if (ended && r * m_levelFrames + got != m_lengthFrames)
            return false;  // short of the length: a read of the file failed
        if (r < firstCheck)
            continue;
        if (r < chunk.first) {
            chunk.entryHashes[r - firstCheck] = hashReading(buffer.data(), got * channels);
            if (r + 1 == chunk.first) {
                chunk.entryMade.store(true, std::memory_order_release);
                publish();
            }
            continue;
        }
        if (got > 0) {
            m_levels[r - m_firstReading] = peakLevel(buffer.data(), got, m_format.channels);
            // Only the readings a check compares are hashed.
            if (r >= firstTail)
                chunk.tailHashes[r - firstTail] = hashReading(buffer.data(), got * channels);
            // The next chunk is taken before this one's last reading is
            // published: a reader reading this one on finds it begun, never
            // waiting (which would leave the reader to decode it itself).
            if (r + 1 == chunk.end && !ended && static_cast<std::size_t>(index) + 1 < m_chunks.size() &&
                tryClaim(index + 1))
                *next = index + 1;
            chunk.made.store(r - chunk.first + 1, std::memory_order_release);
            publishProgress(index);
        }
        if (ended)
            return true;
    }
    return true;
}

void DecodeAhead::readerAt(std::uint64_t reading) { m_readerAt.store(reading, std::memory_order_seq_cst); }

int DecodeAhead::chunkOf(std::uint64_t reading) const {
    if (reading < m_firstReading)
        return -1;
    const auto c = static_cast<std::size_t>((reading - m_firstReading) / m_chunkReadings);
    return static_cast<int>(std::min(c, m_chunks.size() - 1));
}

int DecodeAhead::chunkStartingAt(std::uint64_t reading) const {
    const int c = chunkOf(reading);
    return c >= 0 && m_chunks[static_cast<std::size_t>(c)]->first == reading ? c : -1;
}

bool DecodeAhead::entryMatches(int chunk, const std::uint64_t* previous) {
    Chunk& c = *m_chunks[static_cast<std::size_t>(chunk)];
    for (;;) {
        const std::uint32_t seen = m_events.load(std::memory_order_acquire);
        if (c.entryMade.load(std::memory_order_acquire))
            return std::equal(c.entryHashes, c.entryHashes + kCheckReadings, previous);
        const ChunkState state = c.state.load(std::memory_order_seq_cst);
        if (state != ChunkState::Begun || c.failed.load(std::memory_order_acquire) || allEnded())
            return false;
        awaitEvent(seen);
    }
}

#ifdef QUAVERN_ENGINE_TESTING
void DecodeAhead::waitForThreadIfTesting(std::uint64_t reading) {
    if (!s_readerWaits.load(std::memory_order_relaxed))
        return;
    // Just outside the distance at which a worker leaves a chunk to the reader.
    const int ci = chunkStartingAt(reading + kWarmReadings + kCheckReadings + 1);
    if (ci < 0)
        return;
    const Chunk& c = *m_chunks[static_cast<std::size_t>(ci)];
    for (;;) {
        const std::uint32_t seen = m_events.load(std::memory_order_acquire);
        // Until a worker has not only begun the chunk but also looked where
        // the reader is: a reader moving on at once could reach it first.
        if (c.decided.load(std::memory_order_acquire) || allEnded())
            return;
        awaitEvent(seen);
    }
}
#endif

const std::uint64_t* DecodeAhead::tailHashes(int chunk) const {
    return m_chunks[static_cast<std::size_t>(chunk)]->tailHashes;
}

DecodeAhead::Result DecodeAhead::reading(std::uint64_t index, std::uint32_t* level, std::size_t* frames) {
    if (index * m_levelFrames >= m_lengthFrames)
        return Result::End;
    const int ci = chunkOf(index);
    if (ci < 0)
        return Result::Failed;
    const Chunk& c = *m_chunks[static_cast<std::size_t>(ci)];
    for (;;) {
        const std::uint32_t seen = m_events.load(std::memory_order_acquire);
        // The flags are read before the count: a failure seen here had made
        // every reading it was going to.
        const bool over = c.failed.load(std::memory_order_acquire) ||
                          c.state.load(std::memory_order_acquire) == ChunkState::Skipped || allEnded();
        if (index - c.first < c.made.load(std::memory_order_acquire)) {
            *level = m_levels[index - m_firstReading];
            *frames = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_levelFrames, m_lengthFrames - index * m_levelFrames));
            return Result::Ready;
        }
        if (over)
            return Result::Failed;
        awaitEvent(seen, ci);
    }
}

}  // namespace engine
