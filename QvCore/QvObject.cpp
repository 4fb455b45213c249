/*
 * Carries the object tree, thread affinity, timers, event filters and named properties that
 * QvObject gives its subclasses. Each object shares a guard block with its weak pointers; the
 * block holds the object's address and thread, and destruction nulls the address under the
 * application's global lock. Ownership runs from parent to child: setParent keeps m_parent and the
 * parent's m_children in step, and a dying parent deletes its children. Timers and deferred
 * deletion are passed on to the object's thread.
 */
#include "QvCore/QvObject.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvThread.h"

const QvObjectMeta QvObject::staticMeta("QvObject", nullptr);

// The walk starts at the record itself, so a class counts as its own child. Records are compared
// by address.
bool QvObjectMeta::isChildOf(const QvObjectMeta* other) const
{
    for (const QvObjectMeta* m = this; m; m = m->parent)
        if (m == other)
            return true;
    return false;
}

QvObject::QvObject(QvObject* parent) : destroyed(this), m_guard(std::make_shared<QvObjectPointerData>(this))
{
    QV_ASSERT(qvApp);
    // Affinity comes before the parent, because setParent runs the parent's childEvent. At that
    // moment only the QvObject part of this object is built.
    setAffinity(qvApp->currentThread());
    setParent(parent);
}

// Works before qvApp is set, but leaves the thread null: setAffinity must follow before timers or
// deleteLater are used.
QvObject::QvObject(MainThreadInit) : destroyed(this), m_guard(std::make_shared<QvObjectPointerData>(this)) {}

QvObject::~QvObject()
{
    // Comes first, so weak pointers read null before anything else is torn down. The timers need
    // thread(), so they are cancelled before the affinity is cleared.
    clearGuardPointer();
    if (m_parent)
        m_parent->removeChild(this);
    deleteChildren();
    if (m_timerCount > 0)
        if (QvThread* t = thread())
            t->cancelObjectTimers(this);
    m_parent = nullptr;
    setAffinity(nullptr);
    m_name.reset();
    destroyed.emitDestory();
}

void QvObject::clearGuardPointer()
{
    QvThread* t = thread();
    if (t && t->id() != QvThread::currentThreadId())
        qvassert_log(__FILE__, __LINE__, "m_thread->id() == QvThread::currentThreadId()");
    releaseGuardPointer();
}

void QvObject::releaseGuardPointer()
{
    // QvObjectPointerGuard holds this same lock, so the store waits for code still using the
    // object under a guard. A second call, from the base destructor, only stores null again.
    if (qvApp) {
        qvApp->globalLock();
        m_guard->object.store(nullptr, std::memory_order_release);
        qvApp->globalUnlock();
    } else {
        m_guard->object.store(nullptr, std::memory_order_release);
    }
}

void QvObject::setAffinity(QvThread* thread)
{
    m_thread.store(thread, std::memory_order_release);
    m_guard->thread.store(thread, std::memory_order_release);
}

void QvObject::deleteChildren()
{
    // Taken out of the list first, so that no child has to erase itself from it.
    std::vector<QvObject*> children;
    children.swap(m_children);
    // Each child still has m_parent set, so its destructor calls removeChild here, which finds
    // nothing to erase but still sends ChildRemoved.
    for (QvObject* child : children)
        delete child;
}

const QvObjectMeta* QvObject::meta() const { return &staticMeta; }

void QvObject::setParent(QvObject* p)
{
    if (m_parent) {
        m_parent->removeChild(this);
        m_parent = nullptr;
    }
    if (p) {
        // m_parent is set afterwards, since addChild asserts that the object is not yet below this
        // parent. While ChildAdded is handled, parent() is therefore still null.
        p->addChild(this);
        m_parent = p;
    }
}

void QvObject::addChild(QvObject* obj)
{
    // Refuses the object itself, a cycle and a duplicate. If A is B's parent, adding A to B fails
    // because A->hasChild(B) is true.
    QV_ASSERT(obj != this && !obj->hasChild(this) && !hasChild(obj));
    m_children.push_back(obj);
    QvChildEvent e(QvEvent::ChildAdded, obj);
    childEvent(&e);
}

void QvObject::removeChild(QvObject* obj)
{
    // A child is listed once (addChild asserts it), and the one removed is most often the newest.
    auto it = std::find(m_children.rbegin(), m_children.rend(), obj);
    // A reverse iterator stands one past its element. With c found in [a, b, c], it.base() is
    // end(), while next(it).base() points at c.
    if (it != m_children.rend())
        m_children.erase(std::next(it).base());
    QvChildEvent e(QvEvent::ChildRemoved, obj);
    childEvent(&e);
}

// Climbs from obj through m_parent, so it finds descendants at any depth. An object is not its own
// child.
bool QvObject::hasChild(QvObject* obj) const
{
    for (const QvObject* p = obj->m_parent; p; p = p->m_parent)
        if (p == this)
            return true;
    return false;
}

void QvObject::setObjectName(const std::string& name)
{
    if (name.empty())
        m_name.reset();
    else if (m_name)
        *m_name = name;
    else
        m_name = std::make_unique<std::string>(name);
}

std::string QvObject::objectName() const { return m_name ? *m_name : std::string(); }

bool QvObject::inherits(const char* name) const
{
    if (!name)
        return false;
    for (const QvObjectMeta* m = meta(); m; m = m->parent)
        if (m->className == name)
            return true;
    return false;
}

bool QvObject::event(QvEvent* e)
{
    const int type = e->type();
    if (type == QvEvent::Timer)
        timerEvent(static_cast<QvTimerEvent*>(e));
    else if (type >= QvEvent::User)
        customEvent(e);
    else if (type == QvEvent::ChildAdded || type == QvEvent::ChildRemoved)
        childEvent(static_cast<QvChildEvent*>(e));
    // Types that match no branch are also reported as handled.
    return true;
}

bool QvObject::eventFilter(QvObject*, QvEvent*) { return false; }

void QvObject::timerEvent(QvTimerEvent*) {}

void QvObject::customEvent(QvEvent*) {}

void QvObject::childEvent(QvChildEvent*) {}

void QvObject::installEventFilter(QvObject* filter)
{
    if (!filter || std::find(m_filters.begin(), m_filters.end(), filter) != m_filters.end())
        return;
    // Filters are called in this order. The pointer is not owned, so a filter must be removed
    // before it is destroyed.
    m_filters.push_back(filter);
}

void QvObject::removeEventFilter(QvObject* filter)
{
    auto it = std::find(m_filters.begin(), m_filters.end(), filter);
    if (it != m_filters.end())
        m_filters.erase(it);
}

bool QvObject::applyEventFilters(QvEvent* e)
{
    if (m_filters.empty())
        return false;
    // A filter may install or remove filters while it runs, which would invalidate iteration over
    // m_filters. One removed during the walk is still called.
    const std::vector<QvObject*> snapshot = m_filters;
    for (QvObject* filter : snapshot)
        if (filter->eventFilter(this, e))
            return true;
    return false;
}

QvVariant QvObject::property(const std::string& name) const
{
    if (m_properties) {
        auto it = m_properties->find(name);
        if (it != m_properties->end())
            return it->second;
    }
    return QvVariant::None();
}

void QvObject::setProperty(const std::string& name, const QvVariant& value)
{
    if (!m_properties)
        m_properties = std::make_unique<std::map<std::string, QvVariant>>();
    // Storing an invalid variant deletes the property, so property() returns None for it again.
    if (value.isValid())
        (*m_properties)[name] = value;
    else
        m_properties->erase(name);
}

void QvObject::moveToThread(QvThread* thread)
{
    // Must run in the object's current thread. The recursion repeats the check, so the whole
    // subtree has to live there.
    QV_ASSERT(thread && m_thread == qvApp->currentThread());
    setAffinity(thread);
    for (QvObject* child : m_children)
        child->moveToThread(thread);
}

int QvObject::startTimer(int ms)
{
    QV_ASSERT(thread() == qvApp->currentThread());
    ++m_timerCount;
    return thread()->addTimer(this, ms);
}

void QvObject::killTimer(int id)
{
    QV_ASSERT(thread() == qvApp->currentThread());
    // An id the thread does not know leaves the count alone, so it keeps matching the live timers.
    if (thread()->removeTimer(this, id))
        --m_timerCount;
}

void QvObject::deleteLater()
{
    QvThread* t = thread();
    // The event carries a weak pointer, which reads null if the object is deleted before the event
    // is handled.
    t->postEvent(QvEventInfo(t, new QvObjectDeleteEvent(guardPointer())));
}

QvObject* QvObject::sender() const
{
    QvThread* t = thread();
    return t ? t->currentSender() : nullptr;
}

QvObjectPointerGuard::QvObjectPointerGuard(QvObjectPointer* p) : m_pointer(p) { relock(); }

QvObjectPointerGuard::~QvObjectPointerGuard() { unlock(); }

void QvObjectPointerGuard::unlock()
{
    // The flag makes unlock and relock repeatable, so the destructor does not release the lock
    // again after an early unlock.
    if (m_locked) {
        m_locked = false;
        QvApplication::instance()->globalUnlock();
    }
}

void QvObjectPointerGuard::relock()
{
    if (!m_locked) {
        QvApplication::instance()->globalLock();
        m_locked = true;
    }
}

// An object named "main" prints like QvObject(0x7f10, main), an unnamed one like QvObject(0x7f10).
// The object must not be null.
QvDebug operator<<(QvDebug debug, const QvObject* object)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(object));
    std::string text = object->className() + "(" + address;
    const std::string name = object->objectName();
    if (!name.empty())
        text += ", " + name;
    text += ")";
    debug.append(text);
    return debug;
}

QvDebug operator<<(QvDebug debug, const QvObjectPointer& pointer)
{
    if (QvObject* o = pointer.object())
        return debug << static_cast<const QvObject*>(o);
    debug.append("QvObjectPointer(null)");
    return debug;
}
