// The scripted dialogues, one function per protocol. Each writes its connections into the
// builder; the sample table in main.cpp names the file each one goes to.
#pragma once

#include <cstdint>

#include "capture_builder.h"

namespace prtc::samplegen {

// FTP: log-in, a PASV and an EPSV transfer with their data connections, a listing, QUIT.
void WriteFtpDialogue(CaptureBuilder& out);

// FTP: five passive downloads whose transfer-complete reply comes before the data connection's
// close, each followed at once by the next PASV and data connection.
void WriteFtpEarlyCompleteDialogue(CaptureBuilder& out);

// FTP: a directory walk (CWD, PASV, RETR in each directory) with a command the capture misses
// after the log-in (the server's replies acknowledge the missing bytes), and a download with bytes
// the capture misses.
void WriteFtpHoleDialogue(CaptureBuilder& out);

// FTP: log-in, CWD and six passive downloads of 2 KiB to 512 KiB (sizes chosen by the seed),
// one of them with its transfer-complete reply before the data connection's close.
void WriteFtpDownloadSession(CaptureBuilder& out, uint32_t seed);

// FTP: a MODE Z download (the file as one zlib stream, a phrase in its text near the end).
void WriteFtpModeZDialogue(CaptureBuilder& out);

// Jabber: stream header, SASL PLAIN, bind, presence with a status, a chat message each way.
void WriteJabberDialogue(CaptureBuilder& out);

// MMP: hello, login with status texts, user info, a contact list, a message each way (the
// server's with an RTF part), a status change and a blog post.
void WriteMmpDialogue(CaptureBuilder& out);

// Yahoo: authentication, buddy list, contact details, status, a message each way.
void WriteYahooDialogue(CaptureBuilder& out);

// ICQ: FLAP sign-on, a channel-1 message each way (outgoing and incoming ICBM), the own status
// text, profile and away message, and a buddy's arrival with its status text.
void WriteIcqDialogue(CaptureBuilder& out);

// ICQ in HTTP: monitor polls and data posts carrying OSCAR frames in wrappers, with a frame cut
// across two responses and one cut across two posts.
void WriteIcqHttpDialogue(CaptureBuilder& out);

// ICQ web API: a profile update, a directory reply, a lifestream feed and a comment.
void WriteIcqWebApiDialogue(CaptureBuilder& out);

// A further dialogue is one more function here and an entry in the sample table of main.cpp.

// A large capture for the replay benchmark: FTP transfers, Jabber chats and unrecognised
// connections, at least megabytes of TCP payload in all.
void WriteBenchmarkCapture(CaptureBuilder& out, uint64_t megabytes);

// A large FTP capture: sessions of the FTP sample dialogues and download sessions, each with
// a client address of its own, at least megabytes of TCP payload in all.
void WriteFtpBenchmarkCapture(CaptureBuilder& out, uint64_t megabytes);

// A large IM capture: the ICQ (FLAP, HTTP, web API), MMP, Yahoo and Jabber sample dialogues and
// a Jabber chat of 200 messages, again and again with a client address of their own, at least
// megabytes of TCP payload in all.
void WriteImBenchmarkCapture(CaptureBuilder& out, uint64_t megabytes);

}  // namespace prtc::samplegen
