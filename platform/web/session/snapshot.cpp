/*
 * Turns a session's snapshot into one flat record and back, field by field, through TStateWriter
 * and TStateReader. The record carries no field names or tags, so the order of the calls in
 * EncodeSnapshot is the format, and DecodeSnapshot has to read in that same order. Both hold the
 * record to kMaxSnapshotBytes and report a refusal as an empty optional.
 */
#include "platform/web/session/snapshot.h"

#include "platform/web/form/application.h"
#include "platform/web/session/statecodec.h"

namespace web {

std::optional<std::string> EncodeSnapshot(const TSessionSnapshot& s) {
    TStateWriter out;
    // Room for it all (texts at two bytes a unit at most, a varint's most
    // before each part), so that it is written without growing.
    std::size_t room = s.Token.size() + s.FormName.size() + s.Form.size() + s.Data.size() +
                       s.Focus.size() + 2 * s.Ip.size() + 16 * TStateWriter::kMostVarint;
    for (const rtl::String& m : s.Messages) room += 2 * m.size() + TStateWriter::kMostVarint;
    out.Reserve(room);
    out.Uint(kSnapshotVersion);
    out.Bytes(s.Token);
    out.Bool(s.LoggedIn);
    out.Int(s.LastRequestMs);
    out.Text(s.Ip);
    out.Texts(s.Messages);
    out.Bytes(s.FormName);
    out.Bytes(s.Form);
    out.Bytes(s.Data);
    out.Bytes(s.Focus);
    if (out.Size() > kMaxSnapshotBytes)
        return std::nullopt;
    return out.Take();
}

std::optional<TSessionSnapshot> DecodeSnapshot(std::string_view bytes) {
    if (bytes.size() > kMaxSnapshotBytes)
        return std::nullopt;
    try {
        TStateReader in(bytes);
        const std::uint64_t version = in.Uint();
        if (version != 1 && version != kSnapshotVersion)
            return std::nullopt;
        TSessionSnapshot s;
        s.Token = in.Bytes();
        s.LoggedIn = in.Bool();
        s.LastRequestMs = in.Int();
        s.Ip = in.Text();
        s.Messages = in.Texts();
        if (s.Messages.size() > TIWApplication::kMaxMessages)
            return std::nullopt;
        s.FormName = in.Bytes();
        s.Form = in.Bytes();
        s.Data = in.Bytes();
        // A version 1 record stops after Data, so reading on would run past its end and refuse it.
        if (version >= 2)
            s.Focus = in.Bytes();
        // Left-over bytes mean another layout than the one just read.
        in.End();
        return s;
    } catch (const EStateFormat&) {
        return std::nullopt;
    }
}

}  // namespace web
