#ifndef MESSAGING_CREGISTRATIONREQUEST_H
#define MESSAGING_CREGISTRATIONREQUEST_H

#include <exception>
#include <string>

// One address of a registration in a batch (see CVARO::RegisterAll) and,
// once the batch is done, what became of it: m_error is empty when the
// address is registered, and otherwise holds what Register of it alone
// would have thrown.
struct CRegistrationRequest
{
    std::string m_name;
    unsigned long m_option = 0;
    std::exception_ptr m_error;
};

#endif
