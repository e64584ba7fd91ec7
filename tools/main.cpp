/*
 * Prints one fixed greeting line and exits with status 0.
 */
#include <iostream>

int main()
{
    std::cout << "Hello world!" << std::endl;
    return 0;
}
