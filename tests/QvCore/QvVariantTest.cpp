/*
 * Checks a variant that stores a value together with an integer type id. Built-in types have fixed
 * small ids, which are partly verified at compile time; types declared for run time get theirs
 * from 256 upwards when first asked. The tests cover ids, equality, copying, moving and access to
 * the stored object. Typed access does not convert: asking for a type other than the stored one is
 * an assertion, which the death tests provoke in child processes.
 */
#include "QvCore/QvVariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

struct Point
{
    int x = 0;
    int y = 0;
};

// Stands in for the packet type the networking code declares with id 16.
struct FakePack
{
    int type = 0;
};

} // namespace

// Point gets its id at run time, so the compile-time checks below cannot include it. The fixed id
// 16 belongs to the shared_ptr, not to FakePack itself, which has none.
QV_DECLARE_RUNTIME_METATYPE(Point)
QV_DECLARE_METATYPE(std::shared_ptr<FakePack>, 16)

static_assert(qvMetaTypeId<std::string>() == 12);
static_assert(qvMetaTypeId<QvByteArray>() == 13);
static_assert(qvMetaTypeId<QvVariant::Map>() == 14);
static_assert(qvMetaTypeId<QvVariant::List>() == 15);
// Const and reference are stripped before the lookup, so a std::string gives one id however it is
// passed.
static_assert(qvMetaTypeId<const std::string&>() == 12);
static_assert(QvHasMetaTypeId<unsigned long> && QvHasMetaTypeId<double> && QvHasMetaTypeId<bool>);
static_assert(!QvHasMetaTypeId<FakePack> && !QvHasMetaTypeId<int*>);
// Containers do not fit into 16 bytes beside the type id, so the variant has to keep them
// elsewhere and copy that storage itself.
static_assert(sizeof(QvVariant) == 16);

TEST(QvVariant, FixedIdsOfTheScalars)
{
    // The ids are written as numbers, so renumbering a type fails here. The literal "t" must give
    // 12: without a constructor for character pointers it would convert to bool and give 1. Id 0
    // marks the invalid variant.
    const struct
    {
        QvVariant v;
        int id;
    } cases[] = {{QvVariant(true), 1}, {QvVariant(short(-2)), 2}, {QvVariant((unsigned short)3), 3}, {QvVariant(4), 4},
        {QvVariant(5u), 5}, {QvVariant(6L), 6}, {QvVariant(7UL), 7}, {QvVariant(8.5f), 8}, {QvVariant(9.25), 9},
        {QvVariant::fromValue<void*>(nullptr), 10}, {QvVariant("t"), 12}, {QvVariant(std::string("s")), 12},
        {QvVariant::fromValue(QvByteArray("b", 1)), 13}, {QvVariant(QvVariant::Map{}), 14},
        {QvVariant(QvVariant::List{}), 15}, {QvVariant(), 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.typeId(), c.id);
        EXPECT_EQ(c.v.isValid(), c.id != 0);
    }
    EXPECT_EQ(QvVariant(short(-2)).value<short>(), -2);
    EXPECT_EQ(QvVariant(7UL).value<unsigned long>(), 7UL);
    EXPECT_EQ(QvVariant(6L).toInt64(), 6L);
    EXPECT_EQ(QvVariant(8.5f).toFloat(), 8.5f);
    EXPECT_EQ(QvVariant(9.25).toDouble(), 9.25);
    EXPECT_TRUE(QvVariant(true).toBool());
    EXPECT_EQ(QvVariant::fromValue(42).toInt(), 42);
    int target = 0;
    // The template argument is spelled out because &target is an int*, a type without an id.
    QvVariant p = QvVariant::fromValue<void*>(&target);
    EXPECT_EQ(p.value<void*>(), &target);
}

TEST(QvVariant, Equality)
{
    QvVariant fromString(std::string("same"));
    QvVariant fromC("same");
    // Stored strings do not compare by content: even a copy with the same text is unequal, and a
    // variant equals itself. Do not use == to find out whether a text has changed.
    EXPECT_NE(fromString, fromC);
    QvVariant copy = fromString;
    EXPECT_NE(copy, fromString);
    EXPECT_EQ(fromString, fromString);
    // The type takes part in the comparison: int has id 4 and long has id 6.
    EXPECT_NE(QvVariant(1), QvVariant(1L));
    // Scalars compare by their bits. Under the floating point ==, 0.0 would equal -0.0 and NAN
    // would differ from itself, so this pair of checks would come out the other way round.
    EXPECT_NE(QvVariant(0.0), QvVariant(-0.0));
    EXPECT_EQ(QvVariant(NAN), QvVariant(NAN));
    EXPECT_EQ(QvVariant(), QvVariant());
    EXPECT_EQ(QvVariant(3), QvVariant(3));
    EXPECT_EQ(QvVariant(short(-1)), QvVariant(short(-1)));
    EXPECT_NE(QvVariant(short(-1)), QvVariant(-1));
    EXPECT_EQ(QvVariant(false), QvVariant(false));
}

TEST(QvVariant, DeepCopiesAndMoves)
{
    QvVariant::Map inner{{"n", QvVariant(1)}, {"s", QvVariant("x")}};
    QvVariant::List list{QvVariant(inner), QvVariant(2.5)};
    QvVariant original{list};
    QvVariant copy = original;
    // valueRef() refers into the variant's own storage, so this writes through list and map. A
    // copy that shared either level would change the original too.
    copy.valueRef<QvVariant::List>()[0].valueRef<QvVariant::Map>()["s"].valueRef<std::string>() = "changed";
    EXPECT_EQ(original.toList()[0].toMap()["s"].toString(), "x");
    EXPECT_EQ(copy.toList()[0].toMap()["s"].toString(), "changed");
    EXPECT_NE(original.data(), copy.data());

    QvVariant assigned;
    assigned = original;
    // Self-assignment must not free the old value before it has been copied.
    assigned = assigned;
    EXPECT_EQ(assigned.toList().size(), 2u);
    EXPECT_EQ(assigned.toList()[1].toDouble(), 2.5);

    QvVariant moved(std::move(copy));
    // A moved-from variant is invalid by contract, not merely unspecified.
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(moved.toList()[0].toMap()["s"].toString(), "changed");
    QvVariant target("old");
    target = std::move(moved);
    EXPECT_FALSE(moved.isValid());
    EXPECT_EQ(target.typeId(), 15);
    // Moving onto itself must keep the value; releasing the target first would lose it.
    target = std::move(target);
    EXPECT_EQ(target.typeId(), 15);
    target.release();
    EXPECT_FALSE(target.isValid());

    QvVariant bytes = QvVariant::fromValue(QvByteArray("ab", 2));
    EXPECT_EQ(bytes.toByteArray(), QvByteArray("ab", 2));
    // data() points at the stored object itself, for a scalar as well as for a container.
    EXPECT_EQ(*static_cast<const QvByteArray*>(bytes.data()), QvByteArray("ab", 2));
    QvVariant scalar(5);
    EXPECT_EQ(*static_cast<int*>(scalar.data()), 5);
}

TEST(QvVariant, InvalidGivesEmptyContainers)
{
    QvVariant none;
    // The container getters accept an invalid variant and give an empty value. toInt() asserts in
    // the same situation.
    EXPECT_EQ(none.toString(), "");
    EXPECT_TRUE(none.toMap().empty());
    EXPECT_TRUE(none.toList().empty());
    EXPECT_TRUE(none.toByteArray().isEmpty());
    EXPECT_FALSE(QvVariant::None().isValid());
    EXPECT_EQ(&QvVariant::None(), &QvVariant::None());
}

TEST(QvVariant, RuntimeIdsAndDeclaredHolders)
{
    int id = qvMetaTypeId<Point>();
    // Starting at 256 keeps run-time ids clear of the fixed ones; asking again must return the
    // same id.
    EXPECT_GE(id, 256);
    EXPECT_EQ(qvMetaTypeId<Point>(), id);
    QvVariant v = QvVariant::fromValue(Point{3, 4});
    EXPECT_EQ(v.typeId(), id);
    QvVariant c = v;
    c.valueRef<Point>().x = 30;
    EXPECT_EQ(v.value<Point>().x, 3);
    EXPECT_EQ(c.value<Point>().x, 30);
    EXPECT_NE(v, c);

    auto pack = std::make_shared<FakePack>();
    pack->type = 1101;
    QvVariant packed = QvVariant::fromValue(pack);
    EXPECT_EQ(packed.typeId(), 16);
    QvVariant queued = packed;
    EXPECT_EQ(queued.value<std::shared_ptr<FakePack>>(), pack);
    // The owners are pack, packed and queued. Copying the variant copies the shared_ptr, so the
    // FakePack itself is shared and not duplicated.
    EXPECT_EQ(pack.use_count(), 3);
}

TEST(QvVariantDeathTest, TypedAccessUnderAnotherIdIsAnAssertion)
{
    // The texts are regular expressions. The closing line break matters: without it,
    // "QvMetaType::Int" would also match the message for Int64.
    const struct
    {
        void (*access)();
        const char* text;
    } cases[] = {
        {[] { (void)QvVariant().toInt(); }, "m_type == QvMetaType::Int\n"},
        {[] { (void)QvVariant(1).toInt64(); }, "m_type == QvMetaType::Int64\n"},
        {[] { (void)QvVariant(1).toBool(); }, "m_type == QvMetaType::Bool\n"},
        {[] { (void)QvVariant(1.0f).toDouble(); }, "m_type == QvMetaType::Double\n"},
        {[] { (void)QvVariant(1).value<void*>(); }, "m_type == QvMetaType::Pointer\n"},
        {[] { (void)QvVariant(1).toString(); }, "m_type == qvMetaTypeId<T>\\(\\)\n"},
        {[] { (void)QvVariant("s").toMap(); }, "m_type == qvMetaTypeId<T>\\(\\)\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                c.access();
            },
            testing::KilledBySignal(SIGABRT), c.text);
    }
}

// The suffix of the suite name matters: gtest runs suites ending in DeathTest before the others,
// so Point has not yet taken 256 when the child starts. The child reports through its exit code
// because the ids exist only in its own memory.
TEST(QvMetaRegisterDeathTest, FirstIdsOfAProcess)
{
    // In a fresh child: nothing else has asked for an id yet.
    EXPECT_EXIT(
        {
            int first = QvMetaRegister::instance()->genId();
            int second = QvMetaRegister::instance()->genId();
            std::exit(first == 256 && second == 257 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
