// init_db: creates the first administrator of qvcenter in the chat store of a data directory.
// The name comes from QV_ADMIN_USER ("admin" when unset), the password from QV_ADMIN_PASSWORD;
// without one a password is generated and printed, this once. A store that already holds an
// account is left alone.

#include "QvCore/QvApplication.h"
#include "QvCore/QvCommandLineParser.h"
#include "QvCore/QvPlatform.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatStore.h"

#include <cstdio>

int main(int argc, char** argv)
{
    std::string dataDir;
    QvCommandLineParser parser;
    parser.setDescription("在 qvcenter 的数据目录里创建第一个管理员(账号库为空时)\n");
    parser.addOption(QvCommandLineOption("--data-dir", "-d", "qvcenter 的数据目录(chat.db 所在)", true), &dataDir);
    if (!parser.parse(argc, argv))
        return 1;
    QvApplication app;

    QvAgentChatStore store(dataDir);
    std::string error;
    if (!store.open(error)) {
        std::fprintf(stderr, "群聊库打开失败(%s): %s\n", store.databasePath().c_str(), error.c_str());
        return 1;
    }
    if (const int users = store.countUsers(); users > 0) {
        std::printf("账号库已有 %d 个账号, 不再创建管理员\n", users);
        return 0;
    }
    QvChatUser user;
    user.id = qvChatNewId("u");
    user.name = QvPlatform::getEnv("QV_ADMIN_USER");
    if (user.name.empty())
        user.name = "admin";
    user.role = "superadmin";
    std::string password = QvPlatform::getEnv("QV_ADMIN_PASSWORD");
    const bool generated = password.empty();
    if (generated)
        password = qvAuthRandomPassword(0);
    std::string salt, hash;
    if (!qvAuthHashPassword(password, salt, hash)) {
        std::fprintf(stderr, "密码哈希失败\n");
        return 1;
    }
    if (!store.createUser(user, salt, hash, error)) {
        std::fprintf(stderr, "创建管理员失败: %s\n", error.c_str());
        return 1;
    }
    std::printf("已创建管理员: %s\n", user.name.c_str());
    if (generated)
        std::printf("初始密码(只显示这一次): %s\n", password.c_str());
    return 0;
}
