#pragma once
// The JSON forms in which spaces, channels, bots and messages leave the server: HTTP answers,
// chat push events and the administration views.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct QvChatBot;
struct QvChatChannel;
struct QvChatMessage;
struct QvChatSpace;

// The identifier of the public file space.
extern const char* const kChatPublicSpaceId;

// Letters, digits, "_" and "-", at least one: an id that names files, directories or contexts
// can then neither climb nor reach another.
bool qvChatIdText(const std::string& text);
// "admin" and "superadmin" see every space.
bool qvChatAdminRole(const std::string& role);
// A text that carries image bytes inline: a "data:" URL, the scheme in any case.
bool qvChatDataUrl(const Json::Value& value);
// The most bytes one image of a message may take as sent.
constexpr size_t kQvChatMaxImageBytes = 8388608;

Json::Value spaceJson(const QvChatSpace& space);
Json::Value channelJson(const QvChatChannel& channel);
Json::Value botJsonOf(const QvChatBot& bot);

// The form of a message in answers and events, as compact JSON text in the bytes jsoncpp's
// writer would give it, written straight from the stored columns. The JSON texts stored with a
// message (mentions, links, images) are parsed once per distinct text and their forms kept, so
// that a page of messages costs what it returns.
class QvChatMessageForms
{
public:
    // "agentId" only when agentId is not empty. Images leave as references: an inline image (a
    // data URL, or a "data" member) never reaches an answer or an event stream.
    void append(std::string& out, const QvChatMessage& message, const std::string& agentId);
    std::string text(const QvChatMessage& message, const std::string& agentId);

private:
    // The stored text as an array's compact form; anything but an array is [].
    const std::string& listForm(const std::string& stored, bool images);

    std::unordered_map<std::string, std::string> m_lists;
    std::unordered_map<std::string, std::string> m_images;
    size_t m_keptBytes = 0;
};

// The key of the chain of one channel and one bot: channel id, one byte 0x1F, bot key.
std::string chatChainKey(const std::string& channelId, const std::string& botKey);
// A chat context id "chat-...-e<N>" as base and epoch; any other id is its own base at epoch 1.
void chatCtxParseEpoch(const std::string& contextId, std::string& base, int& epoch);
