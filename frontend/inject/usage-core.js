/* usage-core page script */
