// A message's images: inline bytes become files of the channel's space once, the message keeps
// their links, and a bot's task gets them back as data URLs read from those files.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvDateTime.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvString.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <vector>

namespace {

// Moves an image between inline Base64 in a request, a file in the channel's space and a data URL
// for a bot. chatKeepMessageImages decodes the whole list before it writes a file, then hands back
// the list to store and the paths it wrote; chatDropMessageImages takes those paths when the
// message cannot be stored after all. chatImageDataUrls goes the other way and knows a stored link
// by its prefix, so both directions must build that prefix with the same chatSpaceDownloadBase
// call. The ending chosen on saving also decides the MIME type on reading back.
struct ImageType
{
    const char* mime;
    const char* ext;
};

// The types that the space downloads serve as images.
const ImageType kImageTypes[] = {
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
};

// Ignores case and takes image/jpg as another spelling of image/jpeg. The result points into the
// static table and is not to be freed; null means an unsupported type, which includes a MIME type
// followed by parameters.
const ImageType* typeOfMime(const std::string& mime)
{
    const std::string lower = str_toLower(mime);
    for (const ImageType& type : kImageTypes) {
        if (lower == type.mime || (lower == "image/jpg" && std::string(type.ext) == "jpg"))
            return &type;
    }
    return nullptr;
}

const ImageType* typeOfName(const std::string& name)
{
    const std::string lower = str_toLower(name);
    for (const ImageType& type : kImageTypes) {
        if (str_endsWith(lower, std::string(".") + type.ext))
            return &type;
    }
    // The table holds one ending per type, so .jpeg has to be matched apart from it.
    return str_endsWith(lower, ".jpeg") ? typeOfMime("image/jpeg") : nullptr;
}

// The type the bytes themselves show, for inline data sent without one.
const ImageType* typeOfBytes(const QvByteArray& bytes)
{
    // Built with an explicit length, since these bytes may include zeros that would end a C
    // string; shorter data gives a shorter head.
    const std::string head(bytes.constData(), size_t(std::min(bytes.size(), 12)));
    if (head.rfind("\x89PNG", 0) == 0)
        return typeOfMime("image/png");
    if (head.rfind("\xFF\xD8", 0) == 0)
        return typeOfMime("image/jpeg");
    if (head.rfind("GIF8", 0) == 0)
        return typeOfMime("image/gif");
    // A RIFF file has its tag in bytes 0-3, a length in 4-7 and the form in 8-11; the size test
    // makes substr(8) exactly those last four.
    if (head.size() == 12 && head.rfind("RIFF", 0) == 0 && head.substr(8) == "WEBP")
        return typeOfMime("image/webp");
    return nullptr;
}

std::string textOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

std::string memberText(const Json::Value& image, const char* key)
{
    return image.isObject() ? textOf(image[key]) : std::string();
}

// The text that carries an image's bytes inline, or null for a mere reference: a data URL, or
// an object's "data" (a data URL or bare Base64) or its "url" when that is a data URL.
const Json::Value* inlineText(const Json::Value& image)
{
    if (qvChatDataUrl(image))
        return &image;
    if (!image.isObject())
        return nullptr;
    // A "data" string wins over "url" even when it is empty; decodeImage then refuses the image.
    if (image["data"].isString())
        return &image["data"];
    return qvChatDataUrl(image["url"]) ? &image["url"] : nullptr;
}

struct DecodedImage
{
    QvByteArray bytes;
    const ImageType* type = nullptr;
    std::string name;
};

// One inline image decoded; false with the reason the sender is told.
bool decodeImage(const Json::Value& image, const std::string& text, DecodedImage& out, std::string& error)
{
    std::string mime = memberText(image, "type");
    if (mime.empty())
        mime = memberText(image, "mime");
    std::string payload = text;
    if (str_startsWith(text, "data:", false)) {
        const size_t comma = text.find(',');
        // For "data:image/png;base64,AAAA" the header is "image/png;base64". Without a comma it
        // stays empty and fails the length test, which also keeps size() - 7 from wrapping around.
        const std::string header = comma == std::string::npos ? std::string() : text.substr(5, comma - 5);
        if (header.size() < 7 || str_toLower(header.substr(header.size() - 7)) != ";base64") {
            error = "图片必须是 base64 编码的 data URL";
            return false;
        }
        // Replaces the object's own type, even with nothing: "data:;base64,..." leaves mime empty,
        // and the bytes decide.
        mime = header.substr(0, header.size() - 7);
        payload = text.substr(comma + 1);
    }
    out.bytes = QvByteArray::fromBase64(QvByteArray(payload.data(), int(payload.size())));
    if (out.bytes.isEmpty()) {
        error = "图片数据不是有效的 base64";
        return false;
    }
    out.type = mime.empty() ? typeOfBytes(out.bytes) : typeOfMime(mime);
    if (!out.type) {
        error = "不支持的图片类型: " + (mime.empty() ? std::string("未知") : mime) + "（支持 png、jpeg、gif、webp）";
        return false;
    }
    out.name = memberText(image, "name");
    return true;
}

} // namespace

// Works in two passes, so that a bad image anywhere in the list is refused before a file exists.
// Entries without inline bytes pass through unchanged at their old position. On false, stored is
// empty, but kept may be half filled and must not be used.
bool QvAgentHttpServer::chatKeepMessageImages(const std::string& channelId, const Json::Value& images,
    Json::Value& kept, std::vector<std::string>& stored, int& status, std::string& error)
{
    stored.clear();
    kept = Json::Value(Json::arrayValue);
    std::vector<DecodedImage> decoded(images.size());
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        const Json::Value* text = inlineText(images[i]);
        if (!text)
            continue;
        if (text->asString().size() > kQvChatMaxImageBytes) {
            status = 400;
            error = "单张图片超过 8MB，压缩后再试";
            return false;
        }
        if (!decodeImage(images[i], text->asString(), decoded[i], error)) {
            status = 400;
            error = "第 " + std::to_string(i + 1) + " 张图片: " + error;
            return false;
        }
    }
    // Unique among the channel's messages without asking the store: time and random token.
    const std::string token = qvAuthRandomToken(6);
    if (token.empty()) {
        status = 500;
        error = "生成图片文件名失败";
        return false;
    }
    const std::string stem =
        QvDateTime::fromMSecsSinceEpoch(m_clock.wallMs()).toString("yyyyMMdd-HHmmss") + "-" + token;
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        if (!decoded[i].type) {
            kept.append(images[i]);
            continue;
        }
        // The index counts references too: with a link first and a PNG second, the PNG's name ends
        // in "-1.png".
        const std::string name = stem + "-" + std::to_string(i) + "." + decoded[i].type->ext;
        const std::string path = chatSaveSpaceImage(channelId, name, decoded[i].bytes, status, error);
        // Removes the files of the earlier images; clearing the list keeps the caller from
        // dropping them again.
        if (path.empty()) {
            chatDropMessageImages(channelId, stored);
            stored.clear();
            return false;
        }
        stored.push_back(path);
        Json::Value ref(Json::objectValue);
        ref["url"] = chatSpaceDownloadBase(channelId, std::string()) + path;
        ref["name"] = decoded[i].name.empty() ? name : decoded[i].name;
        kept.append(ref);
    }
    status = 200;
    error.clear();
    return true;
}

void QvAgentHttpServer::chatDropMessageImages(const std::string& channelId, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        const std::string abs = chatSpaceAbs(channelId, path);
        if (!abs.empty())
            QvFile::remove(abs);
    }
}

// The result can be shorter than the input, because an entry that cannot be resolved or read is
// left out without an error. Positions therefore need not match.
Json::Value QvAgentHttpServer::chatImageDataUrls(const std::string& channelId, const Json::Value& images) const
{
    const std::string base = chatSpaceDownloadBase(channelId, std::string());
    Json::Value urls(Json::arrayValue);
    for (const Json::Value& image : images) {
        const std::string url = image.isObject() ? memberText(image, "url") : textOf(image);
        if (str_startsWith(url, "http://", false) || str_startsWith(url, "https://", false)
            || qvChatDataUrl(Json::Value(url))) {
            urls.append(url);
            continue;
        }
        const ImageType* type = typeOfName(url);
        // What remains after the base is the path chatKeepMessageImages stored. A link with
        // another base gets an empty path and is skipped below.
        const std::string abs = str_startsWith(url, base) ? chatSpaceAbs(channelId, url.substr(base.size())) : "";
        QvFile file;
        if (!type || abs.empty() || !file.open(abs, "rb", QvFile::NoFollow))
            continue;
        const QvByteArray bytes = file.readAll();
        if (!bytes.isEmpty())
            urls.append(std::string("data:") + type->mime + ";base64," + str_fromUtf8(bytes.toBase64()));
    }
    return urls;
}
