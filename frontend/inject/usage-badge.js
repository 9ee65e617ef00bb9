/* usage-badge page script */
