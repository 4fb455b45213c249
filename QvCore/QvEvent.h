/*
 * Defines a base event identified by an int type, and subclasses that add a timer id, a child
 * pointer or a guarded object.
 */
#pragma once

#include "QvCore/QvObjectPointer.h"

class QvObject;

class QvEvent
{
public:
    enum Type {
        DeleteObject = 1,
        Timer = 2,
        AsyncSignal = 3,
        NetRequest = 4,
        NetResult = 5,
        Log = 6,
        Coroutine = 7,
        ChildAdded = 22,
        ChildRemoved = 23,
        User = 1000
    };

    /* Takes an int and not Type, so values from User (1000) upward need no enumerator here. */
    explicit QvEvent(int type) : m_type(type) {}
    /* Virtual, so deleting through a QvEvent pointer also destroys the subclass members. */
    virtual ~QvEvent() = default;

    int type() const { return m_type; }

private:
    int m_type;
    bool m_accepted = true;
};

class QvTimerEvent : public QvEvent
{
public:
    explicit QvTimerEvent(int id) : QvEvent(Timer), m_id(id) {}
    int id() const { return m_id; }

private:
    int m_id;
};

class QvChildEvent : public QvEvent
{
public:
    /* The caller passes the type because one class serves both ChildAdded and ChildRemoved. */
    QvChildEvent(int type, QvObject* child) : QvEvent(type), m_child(child) {}
    QvObject* child() const { return m_child; }

private:
    /* Not owned by the event. */
    QvObject* m_child;
};

class QvObjectDeleteEvent : public QvEvent
{
public:
    explicit QvObjectDeleteEvent(QvObjectPointer object) : QvEvent(DeleteObject), m_object(std::move(object)) {}
    QvObject* object() const { return m_object.object(); }

private:
    QvObjectPointer m_object;
};
