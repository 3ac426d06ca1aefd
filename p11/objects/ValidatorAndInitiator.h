#pragma once
// Checks a creation or generation template against an object's attribute holders and fills them.
#include <map>
#include <utility>

#include "objects/Attribute.h"

class CValidatorAndInitiator {
public:
    // mode 1 is generation, any other value creation. With apply false the functor only checks:
    // nothing of the object changes, so a template can be checked whole before any value is set.
    CValidatorAndInitiator(const CK_ATTRIBUTE* templ, unsigned long count, int mode,
                           bool apply = true);

    void operator()(const std::pair<const unsigned long, CAttribute*>& entry);

    unsigned long Consumed() const { return m_consumed; }

    // Runs the functor over [first, last) twice, checking first and then applying, and returns
    // the number of template entries consumed. A failure leaves every holder as it was (apart
    // from an allocation failure while applying).
    template <typename Iterator>
    static unsigned long Run(Iterator first, Iterator last, const CK_ATTRIBUTE* templ,
                             unsigned long count, int mode)
    {
        CValidatorAndInitiator check(templ, count, mode, false);
        for (Iterator i = first; i != last; ++i)
            check(*i);
        CValidatorAndInitiator apply(templ, count, mode, true);
        for (Iterator i = first; i != last; ++i)
            apply(*i);
        return apply.Consumed();
    }

private:
    int m_mode;
    const CK_ATTRIBUTE* m_template;
    unsigned long m_count;
    unsigned long m_consumed = 0;
    bool m_apply;
};
