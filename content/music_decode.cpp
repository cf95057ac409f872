// Replacement music decoding: Ogg Vorbis through stb_vorbis, WAV and MP3
// through libsndfile's virtual I/O, FLAC through libFLAC's stream decoder,
// each from the whole file in memory, to 16-bit stereo with the loop fields.
#include <FLAC/stream_decoder.h>
#include <sndfile.h>
// The declarations only: the decoder is libstb's.
#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "content/music.h"

namespace {

// Each format's decoder resets the MusicTrack, sets its sample rate, has Taker check that rate,
// and then passes 16-bit frames through Taker into the resampler, which appends them to the track.
// Loop points are stored in source frames and have to be in place before Taker::Finish, since that
// call rescales them along with the rate. When a rate is refused it stays in the track, and
// music_convert reads it there to word its message. The libsndfile and libFLAC callbacks share a
// small cursor struct over the caller's bytes, which must outlive the decoder.
constexpr int chunk_frames = 4096;

// The track a decoder fills, at 48000 Hz at most as the frames come. No
// track is kept past 30 minutes; a decoder stops a second after that so that
// the length check still sees it is too long.
struct Taker {
    MusicResampler resampler;
    // Counted in source frames at the source's own rate, like resampler.taken. A 96000 Hz source
    // gets 96000 x 1801 = 172896000, which leaves about 86448000 frames after resampling, still
    // above the 86400000 that music_convert accepts.
    u64 cap = 0;

    // False, taking nothing, when the rate is not one converted.
    bool Start(MusicTrack& t) {
        if (t.sample_rate < music_rate_least || t.sample_rate > music_rate_most) return false;
        music_resampler_start(resampler, t);
        cap = u64(t.sample_rate) * 1801;
        return true;
    }
    // Frames of interleaved samples with `channels` channels: false once
    // the track is past its cap.
    bool Add(const i16* p, size_t frames, int channels) {
        // Mono uses its one channel for both sides. With more than two channels the first two are
        // taken and the rest dropped.
        const size_t second = channels > 1 ? 1 : 0;
        for (size_t i = 0; i < frames; i++)
            music_resampler_add(resampler, p[i * size_t(channels)], p[i * size_t(channels) + second]);
        // Checked after the whole block, so a track can pass the cap by up to one block. The
        // frames already added stay, which lets the caller see the excess length.
        return resampler.taken <= cap;
    }
    // Call this once, after the last Add and only if Start succeeded: it dereferences the track
    // pointer set there, and above 48000 Hz a second call would scale the loop fields again.
    void Finish() { music_resampler_finish(resampler); }
};

// ---- Ogg Vorbis headers

// The first two packets of the file's first logical stream (the Vorbis
// identification and comment headers), through the pages' lacing: false
// when they are not there whole.
bool ogg_first_packets(const std::vector<u8>& b, std::vector<u8> packets[2]) {
    size_t at = 0;
    int done = 0;
    bool have_serial = false;
    u32 serial = 0;
    while (done < 2) {
        // A page starts with 27 fixed bytes, the stream's serial at 14 and the segment count at
        // 26, followed by one length byte per segment. Sizes are checked before each part is read.
        if (at + 27 > b.size() || std::memcmp(b.data() + at, "OggS", 4) != 0 || b[at + 4] != 0) return false;
        u32 page_serial;
        std::memcpy(&page_serial, b.data() + at + 14, 4);
        const size_t segments = b[at + 26];
        if (at + 27 + segments > b.size()) return false;
        const u8* table = b.data() + at + 27;
        size_t body = at + 27 + segments;
        size_t body_size = 0;
        for (size_t i = 0; i < segments; i++) body_size += table[i];
        if (body + body_size > b.size()) return false;
        // The first page decides which logical stream is followed. Pages with another serial are
        // stepped over whole, so interleaved streams do not mix into the packets.
        if (!have_serial) {
            serial = page_serial;
            have_serial = true;
        }
        if (page_serial == serial) {
            for (size_t i = 0; i < segments && done < 2; i++) {
                packets[done].insert(packets[done].end(), b.begin() + long(body), b.begin() + long(body + table[i]));
                body += table[i];
                // A segment shorter than 255 bytes ends its packet: 300 bytes are laced as 255,
                // 45, and 510 bytes as 255, 255, 0. A packet whose last segment is 255 goes on in
                // the stream's next page, which is why the bytes are appended.
                if (table[i] < 255) done++;
            }
        }
        at += 27 + segments + body_size;
    }
    return true;
}

// Whether the comment header's counts and lengths fit in its packet (the
// decoder trusts its comment count when it allocates the list).
bool ogg_comments_sane(const std::vector<u8>& bytes) {
    std::vector<u8> packets[2];
    if (!ogg_first_packets(bytes, packets)) return false;
    const std::vector<u8>& c = packets[1];
    if (c.size() < 7 || c[0] != 3 || std::memcmp(c.data() + 1, "vorbis", 6) != 0) return false;
    size_t at = 7;
    auto take32 = [&](u32& v) {
        if (at + 4 > c.size()) return false;
        std::memcpy(&v, c.data() + at, 4);
        at += 4;
        return true;
    };
    u32 vendor = 0, count = 0;
    // Compared with what is left rather than as at + vendor, so a huge length cannot wrap. The
    // subtraction holds because at never passes c.size().
    if (!take32(vendor) || vendor > c.size() - at) return false;
    at += vendor;
    // Every comment needs at least its 4-byte length, so 40 remaining bytes allow a count of 10 at
    // most.
    if (!take32(count) || count > (c.size() - at) / 4) return false;
    for (u32 i = 0; i < count; i++) {
        u32 length = 0;
        if (!take32(length) || length > c.size() - at) return false;
        at += length;
    }
    return true;
}

// ---- libsndfile from memory

struct MemoryIo {
    const std::vector<u8>* bytes;
    sf_count_t at = 0;
};

sf_count_t mem_length(void* user) {
    return sf_count_t(static_cast<MemoryIo*>(user)->bytes->size());
}
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryIo*>(user);
    const sf_count_t size = sf_count_t(m->bytes->size());
    sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? size : 0;
    // Tests the sum before making it, as signed overflow is undefined. A position past the end is
    // accepted, and mem_read then returns 0; one before the start fails and leaves the cursor
    // where it was.
    if (offset > 0 ? base > LLONG_MAX - offset : base < LLONG_MIN - offset) return -1;
    const sf_count_t to = base + offset;
    if (to < 0) return -1;
    m->at = to;
    return to;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryIo*>(user);
    const sf_count_t size = sf_count_t(m->bytes->size());
    if (count <= 0 || m->at >= size) return 0;
    const sf_count_t n = std::min(count, size - m->at);
    std::memcpy(ptr, m->bytes->data() + m->at, size_t(n));
    m->at += n;
    return n;
}
// The file is opened with SFM_READ, so this just fills the write slot of SF_VIRTUAL_IO.
sf_count_t mem_write(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t mem_tell(void* user) {
    return static_cast<MemoryIo*>(user)->at;
}

// A file libsndfile opens as one of the containers wanted; the rest as for
// every decoder.
bool decode_sndfile(const std::vector<u8>& bytes, MusicTrack& out, bool wav) {
    MemoryIo io{&bytes};
    SF_VIRTUAL_IO vio{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&vio, SFM_READ, &info, &io);
    if (!f) return false;
    const int type = info.format & SF_FORMAT_TYPEMASK;
    // libsndfile recognises a file by its content, not its name, so an AIFF file renamed to .wav
    // would open and has to be turned away here.
    const bool wanted =
        wav ? (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64 || type == SF_FORMAT_W64)
            : type == SF_FORMAT_MPEG;
    if (!wanted || info.channels <= 0 || info.samplerate <= 0) {
        sf_close(f);
        return false;
    }
    out = MusicTrack{};
    out.sample_rate = u32(info.samplerate);
    Taker taker;
    if (!taker.Start(out)) {
        sf_close(f);
        return false;
    }
    if (wav) {
        SF_INSTRUMENT inst{};
        // The first loop is the one used. Its points are source frames, stored before Finish so
        // that they are scaled with the samples.
        if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE && inst.loop_count > 0) {
            out.loop_start = i64(inst.loops[0].start);
            out.loop_end = i64(inst.loops[0].end);
            out.loop_source = "its smpl loop";
        }
    }
    std::vector<i16> buffer(size_t(chunk_frames) * size_t(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_short(f, buffer.data(), chunk_frames);
        // Reaching the cap ends the loop like the end of the file does: Finish still runs and the
        // overlong track is returned as decoded.
        if (got <= 0 || !taker.Add(buffer.data(), size_t(got), info.channels)) break;
    }
    sf_close(f);
    taker.Finish();
    return !out.left.empty();
}

// ---- libFLAC from memory

struct FlacRead {
    const std::vector<u8>* bytes;
    size_t at = 0;
    MusicTrack* track;
    Taker taker;
    bool started = false;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
    auto* r = static_cast<FlacRead*>(user);
    // This cannot wrap: flac_seek refuses positions past the end, and each read advances by no
    // more than what is left.
    const size_t left = r->bytes->size() - r->at;
    if (left == 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const size_t n = std::min(*bytes, left);
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}
FLAC__StreamDecoderSeekStatus flac_seek(const FLAC__StreamDecoder*, FLAC__uint64 to, void* user) {
    auto* r = static_cast<FlacRead*>(user);
    if (to > r->bytes->size()) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    r->at = size_t(to);
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* user) {
    *at = static_cast<FlacRead*>(user)->at;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus flac_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* user) {
    *length = static_cast<FlacRead*>(user)->bytes->size();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* user) {
    auto* r = static_cast<FlacRead*>(user);
    return r->at >= r->bytes->size();
}

// Scales a sample to 16 bits by shifting: 24-bit 0x123456 becomes 0x1234, and 8-bit 0x7F becomes
// 0x7F00. The left shift is done unsigned so that negative samples are handled by their bit
// pattern.
i16 to16(FLAC__int32 v, unsigned bits) {
    if (bits > 16) return i16(v >> (bits - 16));
    if (bits < 16) return i16(u32(v) << (16 - bits));
    return i16(v);
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* user) {
    auto* r = static_cast<FlacRead*>(user);
    MusicTrack& t = *r->track;
    const unsigned channels = frame->header.channels, bits = frame->header.bits_per_sample;
    const size_t n = frame->header.blocksize;
    if (channels == 0 || bits == 0 || bits > 32) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    // Started at the first frame, not in music_decode_flac, because the rate is known only once
    // the metadata or a frame header has come.
    if (!r->started) {
        // The stream's own rate, or the first frame's when it gives none.
        if (t.sample_rate == 0) t.sample_rate = frame->header.sample_rate;
        if (!r->taker.Start(t)) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        r->started = true;
    }
    const FLAC__int32* l = buffer[0];
    const FLAC__int32* rr = channels > 1 ? buffer[1] : buffer[0];
    for (size_t i = 0; i < n; i++) {
        const i16 frame_samples[2] = {to16(l[i], bits), to16(rr[i], bits)};
        // Aborting ends the decoding run, but the samples already taken remain in the track.
        if (!r->taker.Add(frame_samples, 1, 2)) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC requires an error callback. Errors are not recorded; success is judged by the samples
// that came out.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

}  // namespace

// The FLAC decoder's metadata: the stream's rate, and each Vorbis comment
// read as a loop tag.
static void music_flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
    auto* r = static_cast<FlacRead*>(user);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
        r->track->sample_rate = m->data.stream_info.sample_rate;
    } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const auto& vc = m->data.vorbis_comment;
        for (FLAC__uint32 i = 0; i < vc.num_comments; i++) {
            const auto& e = vc.comments[i];
            // The string is built from the entry's stated length, so it does not depend on a
            // terminating zero.
            if (e.entry) music_parse_loop_tag(std::string(reinterpret_cast<const char*>(e.entry), e.length), *r->track);
        }
    }
}

bool music_decode_ogg(const std::vector<u8>& bytes, MusicTrack& out) {
    // stb_vorbis takes the length as an int, hence the upper limit. The comment header is checked
    // before the decoder is opened, since opening already allocates the list.
    if (bytes.empty() || bytes.size() > size_t(INT_MAX) || !ogg_comments_sane(bytes)) return false;
    int error = 0;
    stb_vorbis* v = stb_vorbis_open_memory(bytes.data(), int(bytes.size()), &error, nullptr);
    if (!v) return false;
    const stb_vorbis_info info = stb_vorbis_get_info(v);
    if (info.channels <= 0 || info.sample_rate == 0) {
        stb_vorbis_close(v);
        return false;
    }
    out = MusicTrack{};
    out.sample_rate = info.sample_rate;
    Taker taker;
    if (!taker.Start(out)) {
        stb_vorbis_close(v);
        return false;
    }
    // The list belongs to the decoder, so it is read before stb_vorbis_close.
    const stb_vorbis_comment comments = stb_vorbis_get_comment(v);
    for (int i = 0; i < comments.comment_list_length; i++)
        if (comments.comment_list[i]) music_parse_loop_tag(comments.comment_list[i], out);
    std::vector<i16> buffer(size_t(chunk_frames) * size_t(info.channels));
    for (;;) {
        // The last argument counts shorts over all channels, while the result counts frames per
        // channel, which is what Add expects.
        const int got = stb_vorbis_get_samples_short_interleaved(v, info.channels, buffer.data(), int(buffer.size()));
        if (got <= 0 || !taker.Add(buffer.data(), size_t(got), info.channels)) break;
    }
    stb_vorbis_close(v);
    taker.Finish();
    return !out.left.empty();
}

bool music_decode_wav(const std::vector<u8>& bytes, MusicTrack& out) {
    return decode_sndfile(bytes, out, true);
}

bool music_decode_mp3(const std::vector<u8>& bytes, MusicTrack& out) {
    return decode_sndfile(bytes, out, false);
}

bool music_decode_flac(const std::vector<u8>& bytes, MusicTrack& out) {
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (!d) return false;
    out = MusicTrack{};
    // Filled by position, so the values must follow the field order of FlacRead.
    FlacRead r{&bytes, 0, &out, {}, false};
    // libFLAC reports just STREAMINFO by default, so without this the loop tags would not arrive.
    // It has to be set before the decoder is initialised.
    FLAC__stream_decoder_set_metadata_respond(d, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (FLAC__stream_decoder_init_stream(d, flac_read, flac_seek, flac_tell, flac_length, flac_eof, flac_write,
                                         music_flac_metadata, flac_error, &r) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(d);
        return false;
    }
    FLAC__stream_decoder_process_until_end_of_stream(d);
    FLAC__stream_decoder_finish(d);
    FLAC__stream_decoder_delete(d);
    // If no frame was accepted, the resampler has no track and Finish would dereference null.
    if (r.started) r.taker.Finish();
    return !out.left.empty() && out.sample_rate > 0;
}

// The extension must be lower case with its dot, as music_convert passes it. Anything
// unrecognised, even an empty one, is tried as FLAC.
bool music_decode(const std::string& ext, const std::vector<u8>& bytes, MusicTrack& out) {
    if (ext == ".ogg") return music_decode_ogg(bytes, out);
    if (ext == ".wav") return music_decode_wav(bytes, out);
    if (ext == ".mp3") return music_decode_mp3(bytes, out);
    return music_decode_flac(bytes, out);
}
