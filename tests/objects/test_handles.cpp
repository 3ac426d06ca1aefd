// Handles, handle collections and the process-wide registry.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ObjectsFixture.h"
#include "objects/HandleCollection.h"
#include "services/ckExcept.h"

namespace {

// An element that counts how many of its kind are alive.
struct Counted : CHandleObject {
    // A plain int is enough here: the one test with a second thread creates elements on it only
    // while the main thread creates and deletes none.
    static int alive;
    Counted() { ++alive; }
    // The destructor is virtual in the base, so an element that a collection deletes through a
    // CHandleObject pointer is counted down as well.
    ~Counted() override { --alive; }
};
int Counted::alive = 0;

// The tests expect exact ids and handles such as 0x10001, so each one needs a registry that has
// not issued any id yet when its body starts.
class HandleTest : public ObjectModelTest {
protected:
    void SetUp() override
    {
        ObjectModelTest::SetUp();
        // The counter is static and shared by the tests of one process, so it is set back here; an
        // element left over from an earlier test would otherwise shift the exact counts expected
        // later.
        Counted::alive = 0;
    }
    // The pointer is read anew on each call and not checked, so the fixture must have a registry
    // in place before a test body runs.
    CSuperCollection& Registry() { return *CSuperCollection::ms_pCollections; }
};

// A handle packs three numbers: the key in bits 0 to 15, the collection id in bits 16 to 27 and
// the generation in bits 28 to 31. The first element of collection 1 therefore gets 0x10001 and
// the first of collection 2 gets 0x20001. Keys count per collection, which is why both begin at 1.
TEST_F(HandleTest, HandlesCarryKeyAndCollectionIdAndAreNeverReissued)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    EXPECT_EQ(coll.CollectionId(), 1u);

    Counted* a = new Counted;
    Counted* b = new Counted;
    EXPECT_EQ(coll.AddHandleElement(a), 0x10001u);
    EXPECT_EQ(a->GetHandle(), 0x10001u);
    EXPECT_EQ(coll.AddHandleElement(b), 0x10002u);
    EXPECT_EQ(HandleKey(b->GetHandle()), 2u);
    EXPECT_EQ(HandleCollectionId(b->GetHandle()), 1u);

    // The NoLock method leaves locking to its caller, so the exclusive hold is taken before it and
    // given back after it. Without the Release, the addition that follows would wait for a hold
    // that never comes back.
    coll.GetExclusive();
    coll.RemoveAndDeleteElementNoLock(0x10002);
    coll.Release();
    EXPECT_EQ(coll.AddHandleElement(new Counted), 0x10003u) << "a freed key is not issued again";

    CHandleCollection second;
    Registry().AddHandleCollection(&second);
    EXPECT_EQ(second.AddHandleElement(new Counted), 0x20001u);
    EXPECT_EQ(Registry().GetObjectByHandleWithRef(0x20001)->GetHandle(), 0x20001u)
        << "the handle alone names its collection";
    // GetElement takes the bare key, not the handle, and adds no hold. The one hold given back
    // here is that of the registry lookup above, so the count ends at 0.
    Registry().ReleaseObject(second.GetElement(1));
    EXPECT_EQ(second.Count(), 0);

    // The collections are locals while the registry is reached through a static pointer, so both
    // are unregistered before they go out of scope.
    Registry().RemoveHandleCollection(&second);
    Registry().RemoveHandleCollection(&coll);
}

TEST_F(HandleTest, UnknownStaleAndForgedHandlesAreRefused)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    Counted* a = new Counted;
    const CK_ULONG h = coll.AddHandleElement(a);

    // The element has handle 0x10001. The last two entries keep its key and collection id:
    // 0x100010001 differs only above bit 31, and 0x10010001 names generation 1 of key 1, while the
    // element is of generation 0. Both are refused only if the lookup compares the whole handle
    // and not just the parts that locate the element.
    const CK_ULONG refused[] = {
        0,                // never issued
        0x20001,          // no collection 2
        0x10002,          // no key 2
        h | (1UL << 32),  // the element's low bits with other high bits
        h | 0x10000000UL, // bit 28 set
    };
    for (CK_ULONG handle : refused) {
        EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(handle); }),
                  CKR_OBJECT_HANDLE_INVALID)
            << std::hex << handle;
        // The count is checked after each refusal, because a hold left behind would make the
        // GetExclusive below wait for ever.
        EXPECT_EQ(coll.Count(), 0)
            << "a refused lookup leaves no hold, handle " << std::hex << handle;
    }

    // Key 1 is in use in this collection, but 0x30001 carries id 3 and the collection has id 1.
    // Asked directly, the collection answers with a general error, where the registry reports an
    // invalid handle.
    EXPECT_EQ(CodeOf([&] { coll.GetElementWithRef(0x30001); }), CKR_GENERAL_ERROR)
        << "a handle of another collection";
    EXPECT_EQ(coll.Count(), 0);

    coll.GetExclusive();
    coll.RemoveAndDeleteElementNoLock(h);
    // The second deletion throws while the exclusive hold is out. The hold stays with the caller,
    // so the Release below is still needed.
    EXPECT_EQ(CodeOf([&] { coll.RemoveAndDeleteElementNoLock(h); }), CKR_OBJECT_HANDLE_INVALID);
    coll.Release();
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(h); }), CKR_OBJECT_HANDLE_INVALID)
        << "a deleted handle";
    Registry().RemoveHandleCollection(&coll);
}

// Removing a collection ends only its registration; its elements live on in it. The refusals below
// thus concern an element that still exists, and they come from the registry no longer knowing the
// id in its handle.
TEST_F(HandleTest, RemovedCollectionsHandlesNoLongerResolve)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    Counted* a = new Counted;
    const CK_ULONG h = coll.AddHandleElement(a);
    Registry().RemoveHandleCollection(&coll);
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(h); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(a); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CodeOf([&] { Registry().RemoveHandleCollection(&coll); }), CKR_OBJECT_HANDLE_INVALID);

    // The handle h is 0x10001 and so names id 1. The collection returns under id 2, and although
    // its element is still there, nothing is registered under id 1.
    Registry().AddHandleCollection(&coll);
    EXPECT_EQ(coll.CollectionId(), 2u) << "a registered-again collection gets a new id";
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(h); }), CKR_OBJECT_HANDLE_INVALID)
        << "handles issued under the old id stay dead";

    // After a fork the child forgets the registrations but never reissues an id.
    const CK_ULONG h2 = coll.AddHandleElement(new Counted);
    // Clear drops the registrations but keeps the position in the id sequence, so the next
    // collection gets 3. It also means coll needs no removal at the end of the test.
    Registry().Clear();
    EXPECT_EQ(Registry().RegisteredCount(), 0u);
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(h2); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(coll.Size(), 2u) << "the collections themselves are untouched";
    CHandleCollection fresh;
    Registry().AddHandleCollection(&fresh);
    EXPECT_EQ(fresh.CollectionId(), 3u);
    Registry().RemoveHandleCollection(&fresh);

    // A collection of another registry whose id happens to be in use here removes nothing here.
    CSuperCollection other;
    CHandleCollection stranger, resident;
    other.AddHandleCollection(&stranger);
    CSuperCollection local;
    local.AddHandleCollection(&resident);
    // Each registry numbers its own collections, so the two ids are equal. A removal that went by
    // the id alone would take out resident when given stranger; the pointer has to match too.
    ASSERT_EQ(stranger.CollectionId(), resident.CollectionId());
    const CK_ULONG hr = resident.AddHandleElement(new Counted);
    EXPECT_EQ(CodeOf([&] { local.RemoveHandleCollection(&stranger); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CodeOf([&] { local.RemoveHandleCollection(nullptr); }), CKR_OBJECT_HANDLE_INVALID);
    CHandleObject* still = local.GetObjectByHandleWithRef(hr);
    EXPECT_EQ(still->GetHandle(), hr) << "the resident collection stays registered";
    local.ReleaseObject(still);
    local.RemoveHandleCollection(&resident);
    other.RemoveHandleCollection(&stranger);
}

// A full collection and a full registry refuse; a key or an id freed comes back, under a later
// generation, and no handle of its earlier holder names the new one.
TEST_F(HandleTest, AFullSpaceRefusesAndFreedKeysAndIdsComeBackUnderANewGeneration)
{
    {
        CHandleCollection coll;
        Registry().AddHandleCollection(&coll);
        std::vector<CK_ULONG> handles;
        // An assertion that stops the test is used in the loop, so that one wrong handle does not
        // produce tens of thousands of failures.
        for (CK_ULONG i = 1; i <= 0xFFFF; ++i) {
            handles.push_back(coll.AddHandleElement(new Counted));
            ASSERT_EQ(handles.back(), 0x10000u | i) << "generation 0 first, keys in order";
        }
        // A refused element still belongs to the caller. This one is kept and added again once a
        // key is free, and from then on the collection owns it.
        Counted* extra = new Counted;
        extra->SetHandle(0x77);
        EXPECT_EQ(CodeOf([&] { coll.AddHandleElement(extra); }), CKR_HOST_MEMORY)
            << "all 65,535 keys in use";
        EXPECT_EQ(extra->GetHandle(), 0x77u) << "a refused element keeps its handle";
        EXPECT_EQ(coll.Size(), 0xFFFFu);
        EXPECT_EQ(coll.Count(), 0) << "the exclusive hold is given back";

        // Keys 2 and 9 freed: the search goes round to the first of them, under generation 1.
        for (CK_ULONG h : {handles[1], handles[8]}) {
            coll.GetExclusive();
            coll.RemoveAndDeleteElementNoLock(h);
            coll.Release();
        }
        // The last key issued was 0xFFFF, so the search starts over at 1, finds it taken and stops
        // at 2. Generation 1, id 1 and key 2 make 0x10010002.
        EXPECT_EQ(coll.AddHandleElement(extra), 0x10010002u);
        EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(handles[1]); }),
                  CKR_OBJECT_HANDLE_INVALID)
            << "the old handle of key 2 names nothing, though key 2 is in use again";
        CHandleObject* found = Registry().GetObjectByHandleWithRef(0x10010002u);
        EXPECT_EQ(found, extra);
        Registry().ReleaseObject(found);
        EXPECT_EQ(coll.AddHandleElement(new Counted), 0x10010009u);
        // This element can live on the stack because the full collection refuses it; a collection
        // deletes the elements it accepts.
        Counted refused;
        EXPECT_EQ(CodeOf([&] { coll.AddHandleElement(&refused); }), CKR_HOST_MEMORY)
            << "full again";
        Registry().RemoveHandleCollection(&coll);
    }
    EXPECT_EQ(Counted::alive, 0) << "the collection deleted what it held";

    // Ids: the one above is free again (id 1); 4095 registered at once fill the registry.
    std::vector<std::unique_ptr<CHandleCollection>> colls;
    // Id 1 was used last, so the first 4094 collections get ids 2 to 4095 and the last one gets id
    // 1. The collection at index 5 therefore has id 7.
    for (int i = 1; i <= 0xFFF; ++i) {
        colls.push_back(std::make_unique<CHandleCollection>());
        Registry().AddHandleCollection(colls.back().get());
    }
    EXPECT_EQ(colls.front()->CollectionId(), 2u) << "ids in order first";
    EXPECT_EQ(colls.back()->CollectionId(), 1u) << "then round to the free one";
    CHandleCollection extra;
    EXPECT_EQ(CodeOf([&] { Registry().AddHandleCollection(&extra); }), CKR_HOST_MEMORY)
        << "all 4095 ids in use";
    EXPECT_EQ(extra.CollectionId(), 0u);
    // The collection under id 7 leaves; its id goes to the next one, whose keys go on from where
    // the earlier holder's stopped.
    CHandleCollection& seventh = *colls[5];
    ASSERT_EQ(seventh.CollectionId(), 7u);
    const CK_ULONG old = seventh.AddHandleElement(new Counted);
    EXPECT_EQ(old, 0x70001u);
    Registry().RemoveHandleCollection(&seventh);
    EXPECT_EQ(seventh.CollectionId(), 0u);
    // The mask covers bits 16 to 27, the collection id. Once unregistered, the collection still
    // accepts elements, but their handles carry id 0.
    EXPECT_EQ(seventh.AddHandleElement(new Counted) & 0xFFF0000u, 0u)
        << "a collection that left hands out handles that name nothing";
    Registry().AddHandleCollection(&extra);
    EXPECT_EQ(extra.CollectionId(), 7u);
    const CK_ULONG fresh = extra.AddHandleElement(new Counted);
    // Key 1 of id 7 went to the earlier holder. Were the keys to start again at 1, this handle
    // would equal the old 0x70001, which would then name the new element.
    EXPECT_EQ(fresh, 0x70002u);
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(old); }), CKR_OBJECT_HANDLE_INVALID);
    Registry().RemoveHandleCollection(&extra);
    // The seventh collection has id 0 since its removal, and removing it a second time would be
    // refused with an exception, so it is skipped.
    for (auto& c : colls)
        if (c->CollectionId() != 0)
            Registry().RemoveHandleCollection(c.get());
}

// What a long-running process does: 100,000 collections registered and removed in turn (a
// session each) and 200,000 elements added and deleted in turn in one collection. Every handle is
// new, all stay below 2^32, and a handle kept from the first round is refused in the last, while
// its key (or its id) names a live element again.
TEST_F(HandleTest, IdsAndKeysGoRoundForEverAndAnOldHandleNeverNamesANewElement)
{
    // The set spans both loops, so a handle issued to a later collection that reuses id 1 is also
    // compared with those of the element loop. The insertion reports false for a repeated handle.
    std::set<CK_ULONG> issued;
    auto fresh = [&](CK_ULONG h) {
        EXPECT_NE(h, CK_INVALID_HANDLE);
        EXPECT_LT(h, 1UL << 32) << std::hex << h;
        return issued.insert(h).second;
    };

    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    const CK_ULONG firstElement = coll.AddHandleElement(new Counted);
    ASSERT_TRUE(fresh(firstElement));
    coll.GetExclusive();
    coll.RemoveAndDeleteElementNoLock(firstElement);
    coll.Release();
    int sameKeyLater = 0;
    CK_ULONG last = 0;
    // The element above counts as round 1. With 65,535 keys per generation, key 1 returns in
    // rounds 65,536, 131,071 and 196,606, and round 200,000 falls in generation 3.
    for (int round = 2; round <= 200000; ++round) {
        const CK_ULONG h = last = coll.AddHandleElement(new Counted);
        ASSERT_TRUE(fresh(h)) << "round " << round << " handle " << std::hex << h;
        if (HandleKey(h) == HandleKey(firstElement)) {
            ++sameKeyLater;
            // The check runs before the new element is deleted. Key 1 is then occupied, so the
            // refusal of 0x10001 has to come from the generation and not from an empty place.
            ASSERT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(firstElement); }),
                      CKR_OBJECT_HANDLE_INVALID)
                << "round " << round;
        }
        coll.GetExclusive();
        coll.RemoveAndDeleteElementNoLock(h);
        coll.Release();
    }
    EXPECT_EQ(sameKeyLater, 3) << "key 1 came back in generations 1, 2 and 3";
    EXPECT_EQ(last >> 28, 3u) << "the generation of the last handle";
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(firstElement); }),
              CKR_OBJECT_HANDLE_INVALID);
    Registry().RemoveHandleCollection(&coll);

    // A session's own collection: registered, one object, removed.
    std::unique_ptr<CHandleCollection> first;
    CK_ULONG firstOfFirst = 0;
    int sameIdLater = 0;
    for (int round = 1; round <= 100000; ++round) {
        auto c = std::make_unique<CHandleCollection>();
        Registry().AddHandleCollection(c.get());
        const CK_ULONG h = c->AddHandleElement(new Counted);
        ASSERT_TRUE(fresh(h)) << "round " << round << " handle " << std::hex << h;
        if (round == 1) {
            firstOfFirst = h;
        } else if (HandleCollectionId(h) == HandleCollectionId(firstOfFirst)) {
            ++sameIdLater;
            ASSERT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(firstOfFirst); }),
                      CKR_OBJECT_HANDLE_INVALID)
                << "round " << round;
        }
        Registry().RemoveHandleCollection(c.get());
        if (round == 1)
            first = std::move(c); // kept alive with its element: only the registration went
    }
    // Ids taken strictly in turn would bring the first one back 24 times, as 99,999 / 4095 is a
    // little over 24. The bound leaves some room below that.
    EXPECT_GE(sameIdLater, 20);
    EXPECT_EQ(first->Size(), 1u);
    EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(firstOfFirst); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Registry().RegisteredCount(), 0u);
}

// A lookup leaves a shared hold on the collection, and an addition needs the exclusive one. The
// test keeps a lookup open, starts an addition on another thread and expects it to finish only
// after the release.
TEST_F(HandleTest, ExclusiveHoldWaitsForALiveLookup)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    const CK_ULONG h = coll.AddHandleElement(new Counted);

    CHandleObject* found = Registry().GetObjectByHandleWithRef(h);
    ASSERT_NE(found, nullptr);
    std::atomic<bool> added{false};
    // The launch policy forces a real thread. A deferred task would not start until get, and
    // wait_for would report deferred instead of timeout.
    std::future<void> adder = std::async(std::launch::async, [&] {
        coll.AddHandleElement(new Counted);
        added = true;
    });
    EXPECT_EQ(adder.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the addition must wait while the lookup holds the collection";
    EXPECT_FALSE(added.load());
    Registry().ReleaseObject(found);
    // This must follow the release, or it would wait for ever. It also rethrows an exception from
    // the addition and makes the thread's changes visible before the size is read.
    adder.get();
    EXPECT_TRUE(added.load());
    EXPECT_EQ(coll.Size(), 2u);
    Registry().RemoveHandleCollection(&coll);
}

// A hold goes back to the collection it was taken on, however the registry changed meanwhile;
// a release beyond the holds taken is refused and gives back nothing.
TEST_F(HandleTest, EveryHoldGoesBackToTheCollectionItWasTakenOn)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    Counted* a = new Counted;
    const CK_ULONG h = coll.AddHandleElement(a);

    CHandleObject* first = Registry().GetObjectByHandleWithRef(h);
    CHandleObject* second = Registry().GetObjectByHandleWithRef(h);
    EXPECT_EQ(coll.Count(), 2);
    // The removal returns although two holds are still out, so it does not wait for them.
    Registry().RemoveHandleCollection(&coll);
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(first); }), CKR_OK)
        << "after the unregistration";
    EXPECT_EQ(coll.Count(), 1);
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(second); }), CKR_OK);
    EXPECT_EQ(coll.Count(), 0);
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(a); }), CKR_OBJECT_HANDLE_INVALID)
        << "a third release matches no lookup";
    EXPECT_EQ(coll.Count(), 0);

    // After a fork the registrations are forgotten; a hold still out comes back all the same.
    Registry().AddHandleCollection(&coll);
    Counted* b = new Counted;
    const CK_ULONG hb = coll.AddHandleElement(b);
    CHandleObject* held = Registry().GetObjectByHandleWithRef(hb);
    Registry().Clear();
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(held); }), CKR_OK);
    EXPECT_EQ(coll.Count(), 0);

    // A hold taken on the collection itself goes back through the registration.
    Registry().AddHandleCollection(&coll);
    const CK_ULONG hc = coll.AddHandleElement(new Counted);
    CHandleObject* c = coll.GetElementWithRef(hc);
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(c); }), CKR_OK);
    EXPECT_EQ(coll.Count(), 0);
    // The collection is registered this time, so the surplus release gives a general error; the
    // one above, made after the unregistration, gave an invalid handle.
    EXPECT_EQ(CodeOf([&] { Registry().ReleaseObject(c); }), CKR_GENERAL_ERROR) << "nothing is held";
    EXPECT_EQ(coll.Count(), 0);

    // The scoped holder gives back what it took, once.
    {
        CHandleRef ref(Registry(), hc);
        EXPECT_EQ(ref.Get(), c);
        EXPECT_EQ(coll.Count(), 1);
        ref.Release();
        EXPECT_EQ(ref.Get(), nullptr);
        EXPECT_EQ(coll.Count(), 0);
        ref.Release();
    }
    EXPECT_EQ(coll.Count(), 0) << "the end of the scope gives back nothing more";
    {
        // The holder's destructor runs after the collection has left the registry, and it must
        // still find the collection to give the hold back to.
        CHandleRef ref(Registry(), hc);
        Registry().RemoveHandleCollection(&coll);
    }
    EXPECT_EQ(coll.Count(), 0) << "the end of the scope after the unregistration";
    // The collection is no longer registered, so the constructor throws. No destructor runs for an
    // object whose constructor failed, so the constructor itself must leave no hold behind.
    EXPECT_EQ(CodeOf([&] { CHandleRef(Registry(), hc); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(coll.Count(), 0) << "a refused lookup holds nothing";
}

// These helpers work on the elements of one collection through a functor. DeleteAndClearCond takes
// and returns the exclusive hold itself, so its calls are not bracketed by GetExclusive and
// Release.
TEST_F(HandleTest, DeleteAndClearCondRemovesExactlyTheMatchingElements)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    std::vector<CK_ULONG> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(coll.AddHandleElement(new Counted));

    auto byHandle = [](CK_ULONG h) {
        // The handle is captured by value because the functor outlives the parameter it was built
        // from.
        return [h](CHandleObject* e) { return e->GetHandle() == h; };
    };
    DeleteAndClearCond(coll, byHandle(handles[2]));
    EXPECT_EQ(coll.Size(), 3u);
    EXPECT_EQ(Counted::alive, 3);
    // GetElement answers an absent key with null, where the lookups by handle throw.
    EXPECT_EQ(coll.GetElement(HandleKey(handles[2])), nullptr);

    // This handle has the right collection id, 1, but key 0xFFFF, and only keys 1 to 4 were issued
    // here.
    DeleteAndClearCond(coll, byHandle(0x1FFFF));
    EXPECT_EQ(coll.Size(), 3u) << "an absent handle deletes nothing";

    // The functor accepts everything, so the result is simply the first element visited. Keys 1, 2
    // and 4 remain, and key 1 is expected.
    EXPECT_EQ(FindIf(coll, [](CHandleObject*) { return true; })->GetHandle(), handles[0])
        << "key order";
    int visited = 0;
    ForEach(coll, [&](CHandleObject*) { ++visited; });
    EXPECT_EQ(visited, 3);

    // The functor throws on its first call, so the exception has to pass through the helper while
    // it holds the collection exclusively.
    EXPECT_THROW(DeleteAndClearCond(coll, [](CHandleObject*) -> bool { throw ckeGeneralError(); }),
                 ckeGeneralError);
    EXPECT_EQ(coll.Size(), 3u) << "a failing functor deletes nothing";
    EXPECT_EQ(coll.Count(), 0) << "and gives the exclusive hold back";

    Registry().RemoveHandleCollection(&coll);
}

} // namespace
