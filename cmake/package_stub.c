/* The one source of a package whose code its group's library holds (ostrel_package_groups). */
typedef int ostrel_package_stub;
