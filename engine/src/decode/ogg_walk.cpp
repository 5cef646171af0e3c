#include "ogg_walk.h"

#include <algorithm>
#include <cstdio>

namespace engine {
namespace {

// Follows the pages one after another and decides, for each, whether the
// library is shown it.
class Walk {
public:
    explicit Walk(OggLinkCheck& check) : m_check(check) {}

    enum class Step { Kept, Skipped, End };

    // The page of `bytes` bytes at `at` in the file, its checksum valid.
    Step add(ogg_page* page, std::int64_t at, long bytes);
    // Bytes that are no page (damaged) come next: false if they end the
    // stream instead of being left out.
    bool skipDamage() {
        if (!mayLeaveOut())
            return false;
        m_gapPending = true;
        return true;
    }
    OggView finish();

private:
    struct Stream {
        long serial;
        long nextPage;
        ogg_int64_t granule;
        bool ended;
    };

    Step damagedPage() { return skipDamage() ? Step::Skipped : Step::End; }
    // Damage may be left out once the link's codec headers are read.
    bool mayLeaveOut() const { return m_linkReady || (m_haveCodec && m_check.headersRead()); }
    void keep(std::int64_t at, long bytes);
    // Leaves the link under way out of the view.
    void dropLink();
    // The link shown so far ends: judge its codec stream's stated end.
    void closeLink();

    OggLinkCheck& m_check;
    std::vector<Stream> m_streams;  // the current link's logical streams
    std::vector<long> m_previousSerials;
    bool m_inFirstPages = false;  // the pages so far of this link are all first pages
    std::vector<OggSpan> m_spans;
    std::int64_t m_viewBytes = 0;
    std::int64_t m_linkStart = 0;  // in the view
    bool m_linkReady = false;
    std::int64_t m_links = 0;
    bool m_haveCodec = false;  // the link's codec stream has begun
    long m_codecSerial = 0;
    ogg_int64_t m_codecLastGranule = 0;  // of its last page, -1 included
    ogg_int64_t m_codecGranule = 0;      // its last set granule position
    std::int64_t m_codecBytesSinceGranule = 0;
    bool m_codecGranuleWrong = false;
    bool m_gapPending = false;
    bool m_gaps = false;
    bool m_doubtfulEnd = false;
};

Walk::Step Walk::add(ogg_page* page, std::int64_t at, long bytes) {
    const long serial = ogg_page_serialno(page);
    const long number = ogg_page_pageno(page);
    const ogg_int64_t granule = ogg_page_granulepos(page);
    auto it =
        std::find_if(m_streams.begin(), m_streams.end(), [serial](const Stream& s) { return s.serial == serial; });
    if (ogg_page_bos(page)) {
        if (!m_inFirstPages && !m_streams.empty()) {
            // A new link, with serial numbers of its own (the libraries find
            // links by their change). One before it that never became whole
            // (headers alone, damaged after them, another codec's) is left
            // out: the library could not open it.
            if (m_linkReady) {
                closeLink();
                m_previousSerials.clear();
                for (const Stream& s : m_streams)
                    m_previousSerials.push_back(s.serial);
            } else {
                dropLink();
            }
            m_streams.clear();
            it = m_streams.end();
            m_linkStart = m_viewBytes;
            m_linkReady = false;
            m_haveCodec = false;
            m_codecGranuleWrong = false;
            m_gapPending = false;
            m_check.reset();
        }
        if (number != 0 || it != m_streams.end() ||
            std::find(m_previousSerials.begin(), m_previousSerials.end(), serial) != m_previousSerials.end())
            return Step::End;
        m_inFirstPages = true;
        it = m_streams.insert(m_streams.end(), Stream{serial, 0, -1, false});
        if (!m_haveCodec && m_check.begins(page)) {
            m_haveCodec = true;
            m_codecSerial = serial;
            m_codecLastGranule = 0;
            m_codecGranule = 0;
            m_codecBytesSinceGranule = 0;
        }
    } else {
        m_inFirstPages = false;
        // A page that does not continue any stream of the link: left out, as
        // damage is, once the link is whole.
        if (it == m_streams.end() || it->ended || number < it->nextPage)
            return damagedPage();
        if (number > it->nextPage) {
            // Pages are missing.
            if (!mayLeaveOut())
                return Step::End;
            m_gaps = true;
        }
        if (granule != -1 && granule < it->granule) {
            if (!mayLeaveOut())
                return Step::End;
            if (m_haveCodec && serial == m_codecSerial)
                m_codecGranuleWrong = true;
        }
        if (m_gapPending)
            m_gaps = true;
    }
    m_gapPending = false;
    if (m_haveCodec && serial == m_codecSerial && !m_linkReady) {
        const OggLinkCheck::Verdict verdict = m_check.page(page);
        if (verdict == OggLinkCheck::Verdict::Broken)
            return Step::End;
        if (verdict == OggLinkCheck::Verdict::Ready) {
            m_linkReady = true;
            ++m_links;
        }
    } else if (m_haveCodec && serial == m_codecSerial) {
        m_check.laterPage(*page);
    }
    it->nextPage = number + 1;
    if (granule != -1)
        it->granule = granule;
    it->ended = ogg_page_eos(page) != 0;
    if (m_haveCodec && serial == m_codecSerial) {
        m_codecLastGranule = granule;
        // Each byte since the last set granule position holds at most so
        // many frames: a position further on cannot be right.
        m_codecBytesSinceGranule += bytes;
        if (granule != -1) {
            const std::int64_t perByte = m_check.maxFramesPerByte();
            if (mayLeaveOut() && granule > m_codecGranule &&
                (granule - m_codecGranule) / perByte > m_codecBytesSinceGranule)
                m_codecGranuleWrong = true;
            m_codecGranule = granule;
            m_codecBytesSinceGranule = 0;
        }
    }
    keep(at, bytes);
    return Step::Kept;
}

void Walk::keep(std::int64_t at, long bytes) {
    if (!m_spans.empty() && m_spans.back().fileAt + m_spans.back().bytes == at)
        m_spans.back().bytes += bytes;
    else
        m_spans.push_back(OggSpan{m_viewBytes, at, bytes});
    m_viewBytes += bytes;
}

void Walk::dropLink() {
    while (!m_spans.empty() && m_spans.back().viewAt >= m_linkStart)
        m_spans.pop_back();
    if (!m_spans.empty())
        m_spans.back().bytes = std::min(m_spans.back().bytes, m_linkStart - m_spans.back().viewAt);
    m_viewBytes = m_linkStart;
}

void Walk::closeLink() {
    // The last granule position of a whole stream ends its last packet: it is
    // never unset there (nor anywhere before an earlier page's, nor beyond
    // what the bytes before it hold, as checked page by page).
    if (m_codecLastGranule < 0 || m_codecGranuleWrong)
        m_doubtfulEnd = true;
}

OggView Walk::finish() {
    OggView view;
    if (m_linkReady)
        closeLink();
    const std::int64_t cut = m_linkReady ? m_viewBytes : m_linkStart;
    for (const OggSpan& span : m_spans) {
        if (span.viewAt >= cut)
            break;
        view.spans.push_back(span);
        view.spans.back().bytes = std::min(span.bytes, cut - span.viewAt);
    }
    view.bytes = cut;
    view.links = m_links;
    view.gaps = m_gaps && cut > 0;
    view.doubtfulEnd = m_doubtfulEnd && cut > 0;
    return view;
}

}  // namespace

OggView walkOgg(int fd, std::int64_t size, OggLinkCheck& check, bool* readFailed) {
    constexpr long kChunkBytes = 64 * 1024;
    // A damaged page header may claim more bytes than the file has left; at
    // the end of the file the walk then looks again from the byte after it,
    // as often as this.
    constexpr int kMaxLooksAgain = 64;
    Walk walk(check);
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    std::int64_t at = 0;  // where the next page libogg finds starts in the file
    std::int64_t readTo = 0;
    int looksAgain = 0;
    for (;;) {
        ogg_page page;
        const long n = ogg_sync_pageseek(&sync, &page);
        if (n > 0) {
            if (walk.add(&page, at, n) == Walk::Step::End)
                break;
            at += n;
            continue;
        }
        if (n < 0) {
            // Not a page: damaged, or not Ogg.
            if (!walk.skipDamage())
                break;
            at -= n;
            continue;
        }
        if (readTo >= size) {
            // The file ends inside what claims to be a page.
            if (at >= size || looksAgain >= kMaxLooksAgain || !walk.skipDamage())
                break;
            ++looksAgain;
            ogg_sync_reset(&sync);
            at += 1;
            readTo = at;
            continue;
        }
        char* buffer = ogg_sync_buffer(&sync, kChunkBytes);
        ReadStatus status = ReadStatus::Complete;
        const std::size_t got =
            readAt(fd, static_cast<std::uint64_t>(readTo), buffer,
                   static_cast<std::size_t>(std::min<std::int64_t>(kChunkBytes, size - readTo)), &status);
        if (status == ReadStatus::Failed)
            *readFailed = true;
        if (got == 0 || status == ReadStatus::Failed)
            break;
        ogg_sync_wrote(&sync, static_cast<long>(got));
        readTo += static_cast<std::int64_t>(got);
    }
    ogg_sync_clear(&sync);
    return walk.finish();
}

std::size_t OggViewReader::read(void* buffer, std::size_t bytes, bool* failed) {
    *failed = false;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < bytes && offset < size && offset >= 0) {
        auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                                   [](std::int64_t at, const OggSpan& span) { return at < span.viewAt; });
        if (it == spans.begin())
            break;
        --it;
        const std::int64_t into = offset - it->viewAt;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(bytes - got), std::min(it->bytes, size - it->viewAt) - into));
        if (want == 0)
            break;
        cursor->seek(it->fileAt + into, SEEK_SET);
        bool readFailed = false;
        const std::size_t n = cursor->read(out + got, want, &readFailed);
        got += n;
        offset += static_cast<std::int64_t>(n);
        if (readFailed) {
            *failed = true;
            break;
        }
        if (n < want)
            break;  // the file is shorter now than when it was walked
    }
    return got;
}

bool OggViewReader::seek(std::int64_t to, int whence) {
    const std::int64_t base = whence == SEEK_CUR ? offset : whence == SEEK_END ? size : 0;
    if (base + to < 0)
        return false;
    offset = base + to;
    return true;
}

}  // namespace engine
