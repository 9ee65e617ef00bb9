/* balance-overlay page script */
